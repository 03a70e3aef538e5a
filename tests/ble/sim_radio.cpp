/*
 * Simulates a Bluetooth radio and its peripherals for tests, with controls to hold, fail, drop and
 * inspect them. Radio keeps the devices and a round counter: each wake starts a round, in which
 * every running Scan reports each in-range device and records its ID as heard. Connect accepts
 * only a heard ID, waits until the device is reachable, then makes a Link the device references
 * only weakly and returns it in a handle that closes it when destroyed. Link operations pass
 * Peripheral::enter and leave, which apply Hold, FailNext and the concurrency count. ManualClock's
 * timers fire only when Advance passes them.
 */
#include "ble/sim_radio.h"

#include <algorithm>
#include <cstdio>

namespace blesim {

namespace {

// Connect returns kErrTimedOut when its token fires before the device is reachable; a Link
// operation on a closed link returns kErrNotConnected.
const base::Error kErrTimedOut = base::Error::New("connection timed out");
const base::Error kErrNotConnected = base::Error::New("not connected");

// ATT's largest attribute value.
constexpr size_t kMaxValue = 512;

}  // namespace

// n fills the last 12 hex digits: DeviceID(1) ends in -000000000001. The 36 characters and the
// terminator fit in buf.
std::string DeviceID(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "5a1b0c2d-0000-5000-8000-%012x", n);
  return buf;
}

// The behaviour runs after Write has left the device's lock, so this Notify, which takes that
// lock, does not deadlock.
WriteBehaviour Echo(const std::string& service, const std::string& ch) {
  return [service, ch](Peripheral& p, const std::string& value) {
    p.Notify(service, ch, value);
    return base::Error();
  };
}

// One connection to a peripheral, as the bridge holds it.
class Peripheral::Link final : public ble::Peripheral,
                               public std::enable_shared_from_this<Link> {
 public:
  // device_ is a reference, so the link must not outlive its Peripheral.
  Link(blesim::Peripheral& device, ble::GoneFn gone) : device_(device), gone_(std::move(gone)) {}

  // Services marked undiscoverable are left out; the rest are reported lowercased, in configured
  // order.
  std::vector<std::string> Services() const override {
    std::vector<std::string> out;
    for (const auto& s : device_.config().services) {
      if (!s.undiscoverable) out.push_back(ble::Lower(s.uuid));
    }
    return out;
  }
  // The configured MTU clamped to 23..517: 0 gives 23, 600 gives 517.
  int MTU() const override { return std::clamp(device_.config().mtu, 23, 517); }

  base::Result<std::string> Read(const std::string& service, const std::string& ch) override {
    // enter may block while the device is held and fails if the link is closed or a failure is
    // queued; only after it succeeds must leave be called, which each path below does.
    if (base::Error err = device_.enter(self(), "read")) return err;
    // Stays "not found" when find returns null, for example for any characteristic of an
    // undiscoverable service.
    base::Result<std::string> out = base::Error::New("characteristic " + ch + " not found");
    {
      std::lock_guard lock(device_.mu_);
      if (Characteristic* c = device_.find(service, ch)) {
        if (!c->read) {
          out = base::Error::New("read not permitted");
        } else if (c->value.size() > kMaxValue) {
          out = base::Error::New("short buffer");
        } else {
          out = c->value;
        }
      }
    }
    device_.leave();
    return out;
  }

  base::Error Write(const std::string& service, const std::string& ch,
                    const std::string& value) override {
    if (base::Error err = device_.enter(self(), "write")) return err;
    base::Error err;
    WriteBehaviour behaviour;
    {
      std::lock_guard lock(device_.mu_);
      Characteristic* c = device_.find(service, ch);
      if (!c) {
        err = base::Error::New("characteristic " + ch + " not found");
      } else if (!c->write) {
        err = base::Error::New("write not permitted");
      } else if (value.size() > kMaxValue) {
        // Over 512 bytes is refused and nothing is stored or logged.
        err = base::Error::New("invalid attribute value length");
      } else {
        c->value = value;
        // Each accepted value is logged under the lowercased "service/char" key that Written looks
        // up.
        device_.written_[ble::Lower(service) + "/" + ble::Lower(ch)].push_back(value);
        // Copied under the lock and run below after leave, with no device lock held.
        behaviour = c->on_write;
      }
    }
    device_.leave();
    // An error from the behaviour becomes the write's result although the value is already stored.
    if (!err && behaviour) err = behaviour(device_, value);
    return err;
  }

  base::Error Subscribe(const std::string& service, const std::string& ch,
                        ble::NotifyFn action) override {
    if (base::Error err = device_.enter(self(), "subscribe")) return err;
    base::Error err;
    {
      std::lock_guard lock(device_.mu_);
      Characteristic* c = device_.find(service, ch);
      if (!c) {
        err = base::Error::New("characteristic " + ch + " not found");
      } else if (!c->notify) {
        err = base::Error::New("notify not permitted");
      }
    }
    if (!err) {
      std::lock_guard lock(mu_);
      // Stored under the link's own lock, replacing any earlier callback for the same key; Close
      // and Lost clear them all.
      subs_[ble::Lower(service) + "/" + ble::Lower(ch)] = std::move(action);
    }
    device_.leave();
    return err;
  }

  base::Error Close() override {
    {
      std::lock_guard lock(mu_);
      // Closing again does nothing.
      if (!open_) return {};
      open_ = false;
      // gone_ is dropped so a deliberate close never reports a loss.
      gone_ = nullptr;
      subs_.clear();
    }
    {
      std::lock_guard lock(device_.mu_);
      ++device_.closes_;
    }
    // Wakes enter callers parked on a held device, so they see the link closed and return
    // kErrNotConnected.
    device_.cv_.notify_all();
    return {};
  }

  // The link dropped by itself: gone runs once.
  void Lost() {
    // gone is moved out under the lock and called after it, so it runs at most once and may call
    // back into the link.
    ble::GoneFn gone;
    {
      std::lock_guard lock(mu_);
      if (!open_) return;
      open_ = false;
      gone = std::move(gone_);
      subs_.clear();
    }
    device_.cv_.notify_all();
    if (gone) gone();
  }

  bool Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

  // Returns false when the link is closed or nothing is subscribed to key; the callback is copied
  // under the lock and called without it.
  bool Deliver(const std::string& key, const std::string& value) {
    ble::NotifyFn action;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(key);
      if (!open_ || it == subs_.end()) return false;
      action = it->second;
    }
    // The radio hands over a copy; the device may reuse its buffer.
    action(std::string(value));
    return true;
  }

 private:
  // Valid only while a shared_ptr owns the link, which Connect's make_shared provides.
  std::shared_ptr<Link> self() { return shared_from_this(); }

  blesim::Peripheral& device_;
  mutable std::mutex mu_;
  // open_ only goes from true to false; a reconnect makes a new Link.
  bool open_ = true;
  ble::GoneFn gone_;
  std::map<std::string, ble::NotifyFn> subs_;
};

// The bridge owns its links as unique_ptr; the device side keeps a weak
// reference, so the link object is shared between the two.
namespace {
class LinkHandle final : public ble::Peripheral {
 public:
  explicit LinkHandle(std::shared_ptr<blesim::Peripheral::Link> link) : link_(std::move(link)) {}
  // Destroying the handle closes the link, so releasing the peripheral ends its connection.
  ~LinkHandle() override { (void)link_->Close(); }
  std::vector<std::string> Services() const override { return link_->Services(); }
  int MTU() const override { return link_->MTU(); }
  base::Result<std::string> Read(const std::string& s, const std::string& c) override {
    return link_->Read(s, c);
  }
  base::Error Write(const std::string& s, const std::string& c, const std::string& v) override {
    return link_->Write(s, c, v);
  }
  base::Error Subscribe(const std::string& s, const std::string& c, ble::NotifyFn a) override {
    return link_->Subscribe(s, c, std::move(a));
  }
  base::Error Close() override { return link_->Close(); }

 private:
  std::shared_ptr<blesim::Peripheral::Link> link_;
};
}  // namespace

// ---- peripheral ------------------------------------------------------------------

Peripheral::Peripheral(Radio& radio, PeripheralConfig config)
    : radio_(radio), config_(std::move(config)) {}

// Callers hold mu_. Both UUIDs compare case-insensitively, and characteristics of undiscoverable
// services are never found.
Characteristic* Peripheral::find(const std::string& service, const std::string& ch) {
  for (auto& s : config_.services) {
    if (s.undiscoverable || ble::Lower(s.uuid) != ble::Lower(service)) continue;
    for (auto& c : s.chars) {
      if (ble::Lower(c.uuid) == ble::Lower(ch)) return &c;
    }
  }
  return nullptr;
}

base::Error Peripheral::enter(const std::shared_ptr<Link>& link, const std::string& op) {
  // waiting_ counts callers parked here for Waiting(). A call goes through when the device is not
  // held or its link has closed; the device lock is taken before the link's, as in Connected.
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.wait(lock, [&] { return !held_ || !link->Open(); });
  --waiting_;
  if (!link->Open()) return kErrNotConnected;
  // A failure queued by FailNext for this op is returned once, then forgotten.
  if (auto it = fail_next_.find(op); it != fail_next_.end()) {
    base::Error err = it->second;
    fail_next_.erase(it);
    return err;
  }
  // running_ counts operations between enter and leave; max_running_ keeps its peak for
  // MaxConcurrentOps.
  ++running_;
  max_running_ = std::max(max_running_, running_);
  return {};
}

void Peripheral::leave() {
  std::lock_guard lock(mu_);
  --running_;
}

bool Peripheral::Notify(const std::string& service, const std::string& ch,
                        const std::string& value) {
  // The link is taken out under the lock and delivered to after it, so the callback runs with no
  // device lock held. Returns false when nothing is connected.
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_.lock();
  }
  return link && link->Deliver(ble::Lower(service) + "/" + ble::Lower(ch), value);
}

void Peripheral::DropLink() {
  // A loss, unlike Close: the link's gone callback runs.
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_.lock();
  }
  if (link) link->Lost();
}

void Peripheral::SetInRange(bool in_range) {
  {
    std::lock_guard lock(mu_);
    in_range_ = in_range;
  }
  // Going out of range drops the link; the wake starts a new advert round, so scans stop reporting
  // the device and a waiting Connect rechecks range.
  if (!in_range) DropLink();
  radio_.wake();
}

void Peripheral::SetRSSI(int rssi) {
  // Takes effect in the next advert round; it wakes nothing.
  std::lock_guard lock(mu_);
  config_.rssi = rssi;
}

void Peripheral::SetAdvert(const std::string& name, int rssi, std::vector<std::string> services) {
  std::lock_guard lock(mu_);
  config_.name = name;
  config_.rssi = rssi;
  config_.advertised = std::move(services);
}

void Peripheral::SetValue(const std::string& service, const std::string& ch,
                          const std::string& value) {
  // Bypasses enter, so it works while the device is held; an unknown characteristic is ignored.
  std::lock_guard lock(mu_);
  if (Characteristic* c = find(service, ch)) c->value = value;
}

std::vector<std::string> Peripheral::Written(const std::string& service,
                                             const std::string& ch) const {
  std::lock_guard lock(mu_);
  auto it = written_.find(ble::Lower(service) + "/" + ble::Lower(ch));
  return it == written_.end() ? std::vector<std::string>{} : it->second;
}

void Peripheral::Hold() {
  // While held, link operations wait in enter until Release or until their link closes.
  std::lock_guard lock(mu_);
  held_ = true;
}

void Peripheral::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void Peripheral::FailNext(const std::string& op, base::Error err) {
  // One failure per op is queued; a second call replaces the first.
  std::lock_guard lock(mu_);
  fail_next_[op] = std::move(err);
}

bool Peripheral::Connected() const {
  std::lock_guard lock(mu_);
  auto link = link_.lock();
  return link && link->Open();
}

int Peripheral::Connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

int Peripheral::Closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

int Peripheral::MaxConcurrentOps() const {
  std::lock_guard lock(mu_);
  return max_running_;
}

bool Peripheral::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_ > 0;
}

// ---- radio -------------------------------------------------------------------------

Radio::Radio(RadioOptions options) : options_(options) {}

Radio::~Radio() = default;

Peripheral& Radio::Add(PeripheralConfig config) {
  Peripheral* p;
  {
    std::lock_guard lock(mu_);
    // devices_ holds unique_ptrs, so the returned reference stays valid as more devices are added.
    devices_.push_back(std::make_unique<Peripheral>(*this, std::move(config)));
    p = devices_.back().get();
  }
  // A new round lets running scans hear the new device.
  wake();
  return *p;
}

Peripheral* Radio::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& d : devices_) {
    if (d->id() == id) return d.get();
  }
  return nullptr;
}

void Radio::Advertise() { wake(); }

// Each call moves advert_round_ on; Scan reports every in-range device whenever it differs from
// the round last reported.
void Radio::wake() {
  {
    std::lock_guard lock(mu_);
    ++advert_round_;
  }
  cv_.notify_all();
}

void Radio::SetEnableError(base::Error err) {
  std::lock_guard lock(mu_);
  enable_err_ = std::move(err);
}

// The error ends every running scan and stays set, so later scans return it at once unless already
// cancelled.
void Radio::SetScanError(base::Error err) {
  {
    std::lock_guard lock(mu_);
    scan_err_ = std::move(err);
  }
  cv_.notify_all();
}

void Radio::HoldConnects() {
  std::lock_guard lock(mu_);
  connects_held_ = true;
}

void Radio::ReleaseConnects() {
  {
    std::lock_guard lock(mu_);
    connects_held_ = false;
  }
  cv_.notify_all();
}

int Radio::Enables() const {
  std::lock_guard lock(mu_);
  return enables_;
}

int Radio::Scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

bool Radio::Scanning() const {
  std::lock_guard lock(mu_);
  return scanning_ > 0;
}

// Scan notifies cv_ when it starts; false if fewer than n scans began within limit.
bool Radio::WaitScans(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return scans_ >= n; });
}

bool Radio::ConnectWaiting() const {
  std::lock_guard lock(mu_);
  return connect_waiting_ > 0;
}

// Counts every call; returns the error from SetEnableError each time until it is replaced.
base::Error Radio::Enable() {
  std::lock_guard lock(mu_);
  ++enables_;
  return enable_err_;
}

base::Error Radio::Scan(const base::CancelToken& token, ble::FoundFn found) {
  // The token's firing wakes the wait below.
  auto reg = token.OnFire([this] {
    { std::lock_guard lock(mu_); }
    // Taking and releasing mu_ first means this notify cannot fall between the loop's check of
    // Fired and its wait.
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++scans_;
  ++scanning_;
  cv_.notify_all();  // for WaitScans
  uint64_t round = advert_round_ + 1;  // a scan hears everyone at once
  base::Error result;
  for (;;) {
    if (token.Fired()) break;
    if (scan_err_) {
      result = scan_err_;
      break;
    }
    if (round != advert_round_) {
      round = advert_round_;
      std::vector<ble::Advert> heard;
      // Adverts are gathered under the radio and device locks, then found is called with the radio
      // lock released, so the callback can call into the radio.
      for (auto& d : devices_) {
        std::lock_guard dl(d->mu_);
        if (!d->in_range_) continue;
        heard.push_back(ble::Advert{d->config_.id, d->config_.name, d->config_.rssi,
                                    d->config_.advertised});
        // heard_ keeps each ID once; Connect refuses IDs not in it.
        if (std::find(heard_.begin(), heard_.end(), d->config_.id) == heard_.end()) {
          heard_.push_back(d->config_.id);
        }
      }
      lock.unlock();
      for (const auto& a : heard) {
        // Once cancelled, the rest of the round is not reported.
        if (!token.Fired()) found(a);
      }
      lock.lock();
      continue;
    }
    // With an interval, a wait that times out moves the round on itself, so in-range devices
    // re-advertise each interval; with 0, rounds come only from wake.
    if (options_.advert_interval.count() > 0) {
      if (!cv_.wait_for(lock, options_.advert_interval, [&] {
            return token.Fired() || scan_err_ || round != advert_round_;
          })) {
        ++advert_round_;
      }
    } else {
      cv_.wait(lock, [&] { return token.Fired() || scan_err_ || round != advert_round_; });
    }
  }
  // A scan error is returned as it stands; cancellation returns an empty error.
  --scanning_;
  return result;
}

base::Result<std::unique_ptr<ble::Peripheral>> Radio::Connect(const base::CancelToken& token,
                                                              const std::string& id,
                                                              ble::GoneFn gone) {
  auto reg = token.OnFire([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Only IDs some scan has reported can connect.
  if (std::find(heard_.begin(), heard_.end(), id) == heard_.end()) return ble::kErrDeviceNotFound;
  Peripheral* device = nullptr;
  for (auto& d : devices_) {
    if (d->id() == id) device = d.get();
  }
  // False while device is null, so then only cancellation ends the wait.
  auto reachable = [&] {
    if (connects_held_ || device == nullptr) return false;
    std::lock_guard dl(device->mu_);
    return device->in_range_;
  };
  // Lets ConnectWaiting report a connect parked here.
  ++connect_waiting_;
  // A device out of range is never answered; the central gives up.
  cv_.wait(lock, [&] { return token.Fired() || reachable(); });
  --connect_waiting_;
  // Cancellation wins even if the device became reachable at the same moment.
  if (token.Fired()) return kErrTimedOut;
  lock.unlock();
  auto link = std::make_shared<Peripheral::Link>(*device, std::move(gone));
  std::shared_ptr<Peripheral::Link> old;
  {
    std::lock_guard dl(device->mu_);
    // The new link replaces the device's weak reference under its lock; the old one is closed
    // outside the lock, and as a Close its gone callback does not run.
    old = device->link_.lock();
    device->link_ = link;
    ++device->connects_;
  }
  // A device takes one central link at a time.
  if (old) (void)old->Close();
  // The handle holds the only lasting strong reference, so destroying it frees the link and the
  // device's weak_ptr expires.
  return std::unique_ptr<ble::Peripheral>(std::make_unique<LinkHandle>(link));
}

// ---- clock -------------------------------------------------------------------------

ManualClock::time_point ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::pair<base::CancelToken, base::CancelToken::Cancel> ManualClock::After(
    const base::CancelToken& parent, duration d) {
  // The child token's cancel fires when Advance reaches now + d; armed_ records every requested
  // duration for Armed, even after firing.
  auto pair = base::CancelToken::WithCancel(parent);
  std::lock_guard lock(mu_);
  timers_.push_back(Timer{now_ + d, pair.second});
  armed_.push_back(d);
  return pair;
}

void ManualClock::Advance(duration d) {
  // Due timers are collected under the lock and fired after it, so their callbacks may use the
  // clock. A timer fires at exactly its time: After(5s) at 0 stays after Advance(3s), then fires
  // on Advance(2s).
  std::vector<base::CancelToken::Cancel> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= now_) {
        due.push_back(it->fire);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : due) f();
}

std::vector<ManualClock::duration> ManualClock::Armed() const {
  std::lock_guard lock(mu_);
  return armed_;
}

}  // namespace blesim
