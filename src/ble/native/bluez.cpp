/*
 * Implements the bridge's Radio on a BlueZ Bluetooth adapter over D-Bus with sdbus-c++: switching
 * the adapter on, scanning for LE advertisements, and connecting to peripherals for GATT reads,
 * writes and notifications. Impl owns the bus connection, the thread running its event loop, the
 * signal subscriptions, and the maps that caller threads and signal handlers share under one mutex
 * and condition variable. Signals arrive on the loop thread, update that state, wake waiters, and
 * run found, notify and gone actions outside the lock. Enable must succeed before Scan, and
 * Connect only knows devices a scan has reported. BlueZPeripheral maps characteristics from a
 * snapshot taken at connect time and asks Impl whether its link is still up.
 */
#include "ble/native/bluez.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace native {

namespace {

// BlueZ's bus name and the D-Bus interfaces whose methods and signals the code below uses.
constexpr char kBlueZ[] = "org.bluez";
constexpr char kAdapter[] = "org.bluez.Adapter1";
constexpr char kDevice[] = "org.bluez.Device1";
constexpr char kService[] = "org.bluez.GattService1";
constexpr char kChar[] = "org.bluez.GattCharacteristic1";
constexpr char kProps[] = "org.freedesktop.DBus.Properties";
constexpr char kObjects[] = "org.freedesktop.DBus.ObjectManager";

// ATT's largest attribute value, and its MTU bounds.
constexpr size_t kMaxValue = 512;
// The ATT default MTU, used as the floor when no characteristic reports one.
constexpr int kMinMTU = 23;
// MTU() never reports more than this, whatever BlueZ says.
constexpr int kMaxMTU = 517;

using Props = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Props>;
using Managed = std::map<sdbus::ObjectPath, Interfaces>;

const base::Error kErrTimedOut = base::Error::New("connection timed out");
const base::Error kErrStopped = base::Error::New("the bluetooth service stopped");
// Carries the same "ble_disconnected" code that GattError puts on failures of a lost link.
const base::Error kErrNotConnected = base::Error::New("ble_disconnected", "not connected");

// The D-Bus error's name, kept on our errors for callers that branch on it.
struct DBusName {
  // Attached as the error's detail, holding the D-Bus error name unchanged.
  std::string name;
};

// Uses the D-Bus message, or the error name when the message is empty, and prefixes the context: a
// message "m" with context "connect" gives "connect: m". The error's code stays empty.
base::Error FromDBus(const sdbus::Error& e, const std::string& context = "") {
  std::string text = e.getMessage().empty() ? e.getName() : e.getMessage();
  if (!context.empty()) text = context + ": " + text;
  return base::Error::WithDetail("", text, DBusName{e.getName()});
}

// GATT failures that mean the link is gone carry the bridge's code.
base::Error GattError(const sdbus::Error& e) {
  const std::string& n = e.getName();
  std::string text = e.getMessage().empty() ? n : e.getMessage();
  // Lowercased so the "not connected" match ignores case.
  std::string lower = ble::Lower(text);
  // A missing object, method or service, no reply, or BlueZ's NotConnected all count as the link
  // being gone.
  const bool gone = n == "org.freedesktop.DBus.Error.UnknownObject" ||
                    n == "org.freedesktop.DBus.Error.UnknownMethod" ||
                    n == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                    n == "org.freedesktop.DBus.Error.NoReply" ||
                    n == "org.bluez.Error.NotConnected" ||
                    lower.find("not connected") != std::string::npos;
  return base::Error::WithDetail(gone ? "ble_disconnected" : "", text, DBusName{n});
}

// Returns false and leaves *out untouched when the key is absent or holds another type, so callers
// preset the value they want in that case.
template <typename T>
bool Take(const Props& p, const std::string& key, T* out) {
  auto it = p.find(key);
  if (it == p.end() || !it->second.containsValueOfType<T>()) return false;
  *out = it->second.get<T>();
  return true;
}

// Accepts only the full 36-character 8-4-4-4-12 form with hex digits of either case; short 16-bit
// UUIDs fail.
bool ValidUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "dev_58_CF_79_12_34_56" -> "58:CF:79:12:34:56".
std::string AddressFromPath(const std::string& path) {
  // Takes the text after the last "/dev_", so paths of a device's children (services,
  // characteristics) are longer than 17 characters and give "".
  auto pos = path.rfind("/dev_");
  if (pos == std::string::npos) return "";
  std::string a = path.substr(pos + 5);
  if (a.size() != 17) return "";
  std::replace(a.begin(), a.end(), '_', ':');
  return a;
}

// True only for strict descendants: "/a/b" is under "/a", but "/a" is not under itself and "/ab"
// is not under "/a".
bool Under(const std::string& path, const std::string& parent) {
  return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 &&
         path[parent.size()] == '/';
}

}  // namespace

// ---- the radio's shared state --------------------------------------------------------------

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(BlueZOptions o) : opts_(std::move(o)) {}
  // BlueZRadio's destructor also calls shutdown; a second run finds no bus or loop left to stop.
  ~Impl() { shutdown(); }

  base::Error Enable();
  base::Error Scan(const base::CancelToken& token, ble::FoundFn found);
  base::Result<std::unique_ptr<ble::Peripheral>> Connect(const base::CancelToken& token,
                                                         const std::string& id, ble::GoneFn gone);

  // For peripherals.
  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path);
  // sdbus-c++ takes call timeouts in microseconds; the count is multiplied by 1000, so a count of
  // 5000 becomes 5,000,000.
  uint64_t callTimeout() const {
    return static_cast<uint64_t>(opts_.call_timeout.count()) * 1000;
  }
  void forget(const std::string& id, const std::vector<std::string>& chars);
  void listen(const std::string& char_path, ble::NotifyFn action);
  bool linkLost(const std::string& id);
  base::Error disconnect(const std::string& path);

  void shutdown();

 private:
  base::Error openBus();
  void onMessage(sdbus::Message& msg);
  void onOwner(sdbus::Message& msg);
  void deviceChanged(const std::string& path, const Props& changed, bool added);
  void lost(const std::string& path);
  void serviceStopped();
  base::Result<std::unique_ptr<ble::Peripheral>> connectAndDiscover(const std::string& id,
                                                                    const std::string& path,
                                                                    ble::GoneFn gone);
  std::string idOf(const std::string& path);

  const BlueZOptions opts_;

  // Serialises Enable and the bus's opening; never held by signal handlers.
  std::mutex enable_mu_;
  // Only one scan runs on the adapter at a time.
  std::mutex scan_mu_;

  // Guards everything below; held only briefly, never during a call.
  std::mutex mu_;
  // Woken when ServicesResolved changes, a link is lost, BlueZ stops, a token fires, a connecting
  // task ends, or shutdown starts.
  std::condition_variable cv_;
  // Shared so proxies and the loop thread keep the connection alive after bus_ is replaced.
  std::shared_ptr<sdbus::IConnection> bus_;
  // Each slot keeps one signal subscription; dropping it unsubscribes.
  std::vector<sdbus::Slot> matches_;
  std::thread loop_;
  bool broken_ = false;  // the bus connection ended
  // Set once an adapter is found and powered; cleared when it powers off or BlueZ stops, so the
  // next Scan enables again.
  bool ready_ = false;
  std::string adapter_path_, adapter_address_;
  // Filled only while a scan reports devices; Connect looks IDs up here.
  std::map<std::string, std::string> addrs_;  // device ID -> object path (never removed)
  std::map<std::string, std::string> ids_;    // object path -> device ID
  // An entry means the link counts as up; lost and serviceStopped remove it, and linkLost reports
  // its absence.
  std::map<std::string, ble::GoneFn> gone_;   // device ID -> the link's gone action
  std::map<std::string, ble::NotifyFn> notify_;  // characteristic path -> action
  std::map<std::string, bool> resolved_;         // device path -> ServicesResolved
  ble::FoundFn found_;                           // set while a scan runs
  base::Error scan_end_;                         // why a scan must end early
  // connectAndDiscover compares a snapshot of this to notice BlueZ stopping while it waits.
  uint64_t stops_ = 0;                           // counts BlueZ stopping
  // shutdown waits until this drops to zero.
  int connecting_ = 0;                           // connecting tasks running
  // Set by shutdown; ends every running scan and service-resolution wait.
  bool stopping_ = false;
};

base::Error Impl::openBus() {
  // A new connection after the old one broke (or the first one).
  std::shared_ptr<sdbus::IConnection> old;
  std::thread old_loop;
  std::vector<sdbus::Slot> old_matches;
  {
    std::lock_guard lock(mu_);
    // The current connection is still working, so nothing is done.
    if (bus_ && !broken_) return {};
    // Taken out under the lock so the teardown below runs unlocked.
    old = std::move(bus_);
    old_loop = std::move(loop_);
    old_matches = std::move(matches_);
  }
  // Slots go only after the loop has stopped: dropping one takes the
  // library's lock, which a running handler holds while it waits for ours.
  if (old_loop.joinable()) {
    old->leaveEventLoop();
    old_loop.join();
  }
  old_matches.clear();
  old.reset();
  std::shared_ptr<sdbus::IConnection> bus;
  std::vector<sdbus::Slot> matches;
  try {
    // An empty address selects the system bus; any other address opens a bus at that address.
    bus = opts_.bus_address.empty()
              ? std::shared_ptr<sdbus::IConnection>(sdbus::createSystemBusConnection())
              : std::shared_ptr<sdbus::IConnection>(
                    sdbus::createSessionBusConnectionWithAddress(opts_.bus_address));
    auto handler = [this](sdbus::Message& m) { onMessage(m); };
    // Installed before the loop runs: adding a match is itself a call.
    for (const char* member : {"InterfacesAdded", "InterfacesRemoved"}) {
      matches.push_back(bus->addMatch(std::string("type='signal',sender='org.bluez',interface='") +
                                          kObjects + "',member='" + member + "'",
                                      handler));
    }
    matches.push_back(bus->addMatch(std::string("type='signal',sender='org.bluez',interface='") +
                                        kProps + "',member='PropertiesChanged'",
                                    handler));
    // Restricted by arg0 to ownership changes of org.bluez.
    matches.push_back(bus->addMatch(
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
        [this](sdbus::Message& m) { onOwner(m); }));
  } catch (const sdbus::Error& e) {
    return FromDBus(e, "cannot reach the system's message bus");
  }
  std::lock_guard lock(mu_);
  bus_ = bus;
  matches_ = std::move(matches);
  broken_ = false;
  // The thread holds its own copy of bus, so the connection lives until the loop ends even after
  // bus_ is replaced.
  loop_ = std::thread([this, bus] {
    try {
      bus->enterEventLoop();
    } catch (const std::exception& e) {
      // An exception ends the loop: marking the bus broken makes the next Enable open a new
      // connection, and serviceStopped drops every link.
      base::Log(std::string("bluetooth: message bus connection ended: ") + e.what());
      {
        std::lock_guard l(mu_);
        broken_ = true;
      }
      serviceStopped();
    }
  });
  return {};
}

std::unique_ptr<sdbus::IProxy> Impl::proxy(const std::string& path) {
  std::shared_ptr<sdbus::IConnection> bus;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so the call itself runs unlocked.
    bus = bus_;
  }
  // Throws the same type as a failed D-Bus call, so callers' catch blocks handle a missing bus
  // like any other D-Bus failure.
  if (!bus) throw sdbus::Error("org.freedesktop.DBus.Error.Disconnected", "not connected to the bus");
  return sdbus::createProxy(*bus, kBlueZ, path);
}

base::Error Impl::Enable() {
  std::lock_guard serial(enable_mu_);
  {
    std::lock_guard lock(mu_);
    // Already enabled on a working bus.
    if (ready_ && !broken_) return {};
  }
  if (base::Error err = openBus()) return err;
  Managed objects;
  try {
    // One snapshot of every object BlueZ exports, adapters included.
    proxy("/")->callMethod("GetManagedObjects").onInterface(kObjects).withTimeout(callTimeout())
        .storeResultsTo(objects);
  } catch (const sdbus::Error& e) {
    // Both names mean no process owns org.bluez on the bus.
    if (e.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        e.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return base::Error::WithDetail("", "the bluetooth service (BlueZ) is not running",
                                     DBusName{e.getName()});
    }
    return FromDBus(e, "bluetooth service");
  }
  // The first adapter, in path order (hci0 before hci1).
  std::string path, address;
  bool powered = false;
  // Managed is a std::map ordered by path, so the first adapter is the one with the lowest path.
  for (const auto& [p, ifaces] : objects) {
    auto it = ifaces.find(kAdapter);
    if (it == ifaces.end()) continue;
    path = p;
    // A missing Address leaves it empty, and idOf then gives no device an ID, so scans report
    // nothing.
    Take(it->second, "Address", &address);
    Take(it->second, "Powered", &powered);
    break;
  }
  if (path.empty()) return base::Error::New("no bluetooth adapter found");
  if (!powered) {
    try {
      // Only sets the property; the code does not wait for a Powered change before going on.
      proxy(path)->setProperty("Powered").onInterface(kAdapter).toValue(true);
    } catch (const sdbus::Error& e) {
      return FromDBus(e, "switch on the bluetooth adapter");
    }
  }
  std::lock_guard lock(mu_);
  adapter_path_ = path;
  adapter_address_ = address;
  ready_ = true;
  return {};
}

// Called with mu_ held. Caches path to ID; gives "" when the path is not a device path or the
// adapter address is unknown, and such results are not cached.
std::string Impl::idOf(const std::string& path) {
  auto it = ids_.find(path);
  if (it != ids_.end()) return it->second;
  std::string address = AddressFromPath(path);
  if (address.empty() || adapter_address_.empty()) return "";
  std::string id = DeviceID(adapter_address_, address);
  ids_[path] = id;
  return id;
}

// Runs on the loop thread for each matched signal.
void Impl::onMessage(sdbus::Message& msg) {
  try {
    const std::string member = msg.getMemberName();
    if (member == "InterfacesAdded") {
      sdbus::ObjectPath path;
      Interfaces ifaces;
      msg >> path >> ifaces;
      // Only additions that include a Device1 interface matter.
      if (auto it = ifaces.find(kDevice); it != ifaces.end()) deviceChanged(path, it->second, true);
    } else if (member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> ifaces;
      msg >> path >> ifaces;
      // A device object that disappears is treated as a lost link.
      if (std::find(ifaces.begin(), ifaces.end(), kDevice) != ifaces.end()) lost(path);
      if (std::find(ifaces.begin(), ifaces.end(), kAdapter) != ifaces.end()) {
        bool ours;
        {
          std::lock_guard lock(mu_);
          ours = path == adapter_path_;
        }
        // Removal of the adapter in use counts as BlueZ stopping.
        if (ours) serviceStopped();
      }
    } else if (member == "PropertiesChanged") {
      std::string iface;
      Props changed;
      std::vector<std::string> invalidated;
      msg >> iface >> changed >> invalidated;
      // The object whose properties changed comes from the message header, not its body.
      const std::string path = msg.getPath();
      if (iface == kDevice) {
        deviceChanged(path, changed, false);
      } else if (iface == kChar) {
        std::vector<uint8_t> value;
        // Characteristic changes without a new Value are ignored.
        if (!Take(changed, "Value", &value)) return;
        ble::NotifyFn action;
        {
          std::lock_guard lock(mu_);
          auto it = notify_.find(path);
          if (it == notify_.end()) return;
          action = it->second;
        }
        // A copy of its own for the action.
        action(std::string(value.begin(), value.end()));
      } else if (iface == kAdapter) {
        bool powered = true;
        if (Take(changed, "Powered", &powered) && !powered) {
          std::lock_guard lock(mu_);
          // Only the adapter in use matters; links are not dropped here, but the next Scan enables
          // again.
          if (path == adapter_path_) ready_ = false;
        }
      }
    }
  } catch (const sdbus::Error& e) {
    // A malformed signal is logged rather than ending the event loop.
    base::Log("bluetooth: unreadable signal: " + std::string(e.what()));
  }
}

// Called for device signals and for the devices found in a scan's snapshot.
void Impl::deviceChanged(const std::string& path, const Props& changed, bool added) {
  bool connected = true;
  // Connected defaults to true, so a change without that property never counts as a loss.
  if (Take(changed, "Connected", &connected) && !connected) lost(path);
  ble::FoundFn found;
  ble::Advert ad;
  {
    std::lock_guard lock(mu_);
    bool resolved;
    if (Take(changed, "ServicesResolved", &resolved)) {
      resolved_[path] = resolved;
      // Wakes connectAndDiscover waiting for resolution.
      cv_.notify_all();
    }
    // Devices are reported only while a scan runs, and only those under the adapter in use.
    if (!found_ || adapter_path_.empty() || !Under(path, adapter_path_)) return;
    // Only what an advertisement brings counts as hearing the device.
    static const char* kHeard[] = {"RSSI", "Name", "UUIDs", "ManufacturerData", "ServiceData",
                                   "TxPower"};
    bool heard = false;
    for (const char* k : kHeard) heard = heard || changed.count(k);
    // A change touching only, say, Connected is not a hearing; an added device without RSSI is one
    // BlueZ remembered, not one heard now.
    if (!heard || (added && !changed.count("RSSI"))) return;
    ad.ID = idOf(path);
    if (ad.ID.empty()) return;
    // Recorded so Connect can find the path later; entries are never removed.
    addrs_[ad.ID] = path;
    found = found_;
  }
  // Only properties in this change are filled, so an RSSI-only update reports no name.
  Take(changed, "Name", &ad.Name);
  int16_t rssi = 0;
  if (Take(changed, "RSSI", &rssi)) ad.RSSI = rssi;
  std::vector<std::string> uuids;
  if (Take(changed, "UUIDs", &uuids)) {
    // UUIDs are lowercased before being reported.
    for (auto& u : uuids) ad.Services.push_back(ble::Lower(u));
  }
  // Called outside the lock, so found may call back into Impl.
  found(ad);
}

// Marks the device unresolved and wakes waiters; removing the gone action makes it run once at
// most and makes linkLost true afterwards. Devices never connected only get the resolved flag.
void Impl::lost(const std::string& path) {
  ble::GoneFn gone;
  {
    std::lock_guard lock(mu_);
    resolved_[path] = false;
    cv_.notify_all();
    auto it = ids_.find(path);
    if (it == ids_.end()) return;
    auto g = gone_.find(it->second);
    if (g == gone_.end()) return;
    gone = std::move(g->second);
    gone_.erase(g);
  }
  if (gone) gone();
}

void Impl::onOwner(sdbus::Message& msg) {
  try {
    std::string name, old_owner, new_owner;
    msg >> name >> old_owner >> new_owner;
    // A non-empty old owner means BlueZ gave up its name, by stopping or restarting; its first
    // appearance is ignored.
    if (name == kBlueZ && !old_owner.empty()) serviceStopped();
  } catch (const sdbus::Error& e) {
    base::Log("bluetooth: unreadable signal: " + std::string(e.what()));
  }
}

// BlueZ went away (or restarted, or the adapter went): every link is lost,
// a running scan ends, and the next Enable starts over.
void Impl::serviceStopped() {
  std::map<std::string, ble::GoneFn> gone;
  {
    std::lock_guard lock(mu_);
    ready_ = false;
    ++stops_;
    // Only a running scan is told to end.
    if (found_) scan_end_ = kErrStopped;
    // The swap leaves gone_ empty, so every peripheral's lookup reports not connected from now on.
    gone.swap(gone_);
    notify_.clear();
    for (auto& [p, r] : resolved_) r = false;
    cv_.notify_all();
  }
  // Gone actions run outside the lock.
  for (auto& [id, g] : gone) {
    if (g) g();
  }
}

// Blocks until the token fires, BlueZ stops, or shutdown starts, reporting devices through found
// meanwhile.
base::Error Impl::Scan(const base::CancelToken& token, ble::FoundFn found) {
  std::lock_guard serial(scan_mu_);
  // A token that has already fired ends the scan before it starts, with no error.
  if (token.Fired()) return {};
  // After BlueZ restarted (or the adapter went off) the bridge still counts
  // the radio as on: switch it on again here.
  bool ready;
  {
    std::lock_guard lock(mu_);
    ready = ready_ && !broken_;
  }
  if (!ready) {
    if (base::Error err = Enable()) return err;
  }
  std::string adapter;
  {
    std::lock_guard lock(mu_);
    adapter = adapter_path_;
    scan_end_ = base::Error();
    // Installing found_ makes deviceChanged start reporting; scan_end_ is cleared from any earlier
    // scan.
    found_ = std::move(found);
  }
  auto end_scan = [&] {
    std::lock_guard lock(mu_);
    found_ = nullptr;
  };
  Managed objects;
  try {
    auto a = proxy(adapter);
    try {
      // LE only; DuplicateData asks BlueZ to pass on repeated advertisements, so RSSI keeps
      // updating.
      std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                   {"DuplicateData", sdbus::Variant(true)}};
      a->callMethod("SetDiscoveryFilter").onInterface(kAdapter).withTimeout(callTimeout())
          .withArguments(filter);
    } catch (const sdbus::Error&) {
      // Older BlueZ without filters still discovers.
    }
    a->callMethod("StartDiscovery").onInterface(kAdapter).withTimeout(callTimeout());
    // Taken after discovery starts, so devices BlueZ already hears are not missed.
    proxy("/")->callMethod("GetManagedObjects").onInterface(kObjects).withTimeout(callTimeout())
        .storeResultsTo(objects);
  } catch (const sdbus::Error& e) {
    end_scan();
    return FromDBus(e, "start discovery");
  }
  // Devices another scan of the system hears right now count as heard.
  for (const auto& [path, ifaces] : objects) {
    auto it = ifaces.find(kDevice);
    // Devices with a current RSSI are reported as if just added.
    if (it != ifaces.end() && it->second.count("RSSI")) deviceChanged(path, it->second, true);
  }
  // Taking and releasing mu_ before notifying means the waiter is either still to check the token
  // or already waiting, so the wakeup is not lost.
  auto reg = token.OnFire([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  base::Error ended;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return token.Fired() || scan_end_ || stopping_; });
    ended = scan_end_;
    // Cleared under the same lock as the wait, so no new report starts after this point.
    found_ = nullptr;
  }
  reg.Reset();
  // When BlueZ stopped there is no discovery left to stop.
  if (!ended) {
    try {
      proxy(adapter)->callMethod("StopDiscovery").onInterface(kAdapter).withTimeout(callTimeout());
    } catch (const sdbus::Error& e) {
      // The adapter may have gone meanwhile; scanning has stopped either way.
    }
  }
  // A fired token ends the scan without error, even if BlueZ also stopped.
  return token.Fired() ? base::Error() : ended;
}

// ---- connecting -------------------------------------------------------------------------

class BlueZPeripheral final : public ble::Peripheral {
 public:
  BlueZPeripheral(std::shared_ptr<Impl> impl, std::string id, std::string path)
      : impl_(std::move(impl)), id_(std::move(id)), path_(std::move(path)) {}

  std::vector<std::string> Services() const override { return services_; }
  // Capped at kMaxMTU.
  int MTU() const override { return std::min(mtu_, kMaxMTU); }

  base::Result<std::string> Read(const std::string& service, const std::string& ch) override {
    auto path = lookup(service, ch);
    if (!path.ok()) return path.error();
    std::vector<uint8_t> value;
    try {
      std::map<std::string, sdbus::Variant> options;
      impl_->proxy(*path)->callMethod("ReadValue").onInterface(kChar)
          .withTimeout(impl_->callTimeout()).withArguments(options).storeResultsTo(value);
    } catch (const sdbus::Error& e) {
      return GattError(e);
    }
    // Values over the ATT maximum of 512 bytes are refused.
    if (value.size() > kMaxValue) return base::Error::New("short buffer");
    return std::string(value.begin(), value.end());
  }

  base::Error Write(const std::string& service, const std::string& ch,
                    const std::string& value) override {
    auto path = lookup(service, ch);
    if (!path.ok()) return path.error();
    try {
      std::vector<uint8_t> bytes(value.begin(), value.end());
      std::map<std::string, sdbus::Variant> options{
          {"type", sdbus::Variant(std::string("request"))}};
      impl_->proxy(*path)->callMethod("WriteValue").onInterface(kChar)
          .withTimeout(impl_->callTimeout()).withArguments(bytes, options);
    } catch (const sdbus::Error& e) {
      return GattError(e);
    }
    return {};
  }

  base::Error Subscribe(const std::string& service, const std::string& ch,
                        ble::NotifyFn action) override {
    auto path = lookup(service, ch);
    if (!path.ok()) return path.error();
    // Listening first: the first value may come before StartNotify answers.
    impl_->listen(*path, std::move(action));
    try {
      impl_->proxy(*path)->callMethod("StartNotify").onInterface(kChar)
          .withTimeout(impl_->callTimeout());
    } catch (const sdbus::Error& e) {
      // The listener is removed again when StartNotify fails.
      impl_->listen(*path, nullptr);
      return GattError(e);
    }
    return {};
  }

  base::Error Close() override {
    std::vector<std::string> chars;
    for (const auto& [k, p] : chars_) chars.push_back(p);
    // Forgotten first so this deliberate disconnect runs no gone action and no more notifications
    // arrive.
    impl_->forget(id_, chars);
    return impl_->disconnect(path_);
  }

  // Discovery: services in handle order, each with its characteristics;
  // a service whose characteristics cannot be read is left out whole.
  void Discover(const Managed& objects) {
    // Service path to lowercase characteristic UUID to characteristic path.
    std::map<std::string, std::map<std::string, std::string>> by_service;  // path -> key -> char
    std::map<std::string, std::string> service_uuid;
    std::map<std::string, bool> broken;
    for (const auto& [p, ifaces] : objects) {
      const std::string path = p;
      // First pass: services of this device with a valid UUID.
      if (auto it = ifaces.find(kService); it != ifaces.end() && Under(path, path_)) {
        std::string uuid;
        if (Take(it->second, "UUID", &uuid) && ValidUUID(uuid)) {
          service_uuid[path] = ble::Lower(uuid);
        }
      }
    }
    for (const auto& [p, ifaces] : objects) {
      const std::string path = p;
      auto it = ifaces.find(kChar);
      if (it == ifaces.end() || !Under(path, path_)) continue;
      sdbus::ObjectPath svc;
      std::string uuid;
      const bool has_svc = Take(it->second, "Service", &svc);
      // Uses the characteristic's Service property, or else the parent of its path.
      const std::string parent = has_svc ? std::string(svc) : path.substr(0, path.rfind('/'));
      if (!Take(it->second, "UUID", &uuid) || !ValidUUID(uuid)) {
        // One unusable characteristic marks its whole service to be dropped.
        broken[parent] = true;
        continue;
      }
      // Two characteristics with the same UUID in one service keep only the later path in map
      // order.
      by_service[parent][ble::Lower(uuid)] = path;
      uint16_t mtu = 0;
      if (Take(it->second, "MTU", &mtu) && mtu > 0) {
        // Keeps the largest MTU reported within each service.
        pending_mtu_[parent] = std::max<int>(pending_mtu_[parent], mtu);
      }
    }
    // Reset so Discover's result does not depend on an earlier value.
    mtu_ = kMinMTU;
    for (const auto& [path, uuid] : service_uuid) {
      if (broken.count(path)) continue;
      services_.push_back(uuid);
      // Keys are "service/characteristic" in lowercase; characteristics of services without a
      // valid UUID are never copied.
      for (const auto& [cuuid, cpath] : by_service[path]) chars_[uuid + "/" + cuuid] = cpath;
      // BlueZ reports the link's ATT MTU per characteristic.
      if (auto m = pending_mtu_.find(path); m != pending_mtu_.end()) mtu_ = std::max(mtu_, m->second);
    }
  }

 private:
  // Case-insensitive. An unknown characteristic is reported before the link state is checked.
  base::Result<std::string> lookup(const std::string& service, const std::string& ch) const {
    auto it = chars_.find(ble::Lower(service) + "/" + ble::Lower(ch));
    if (it == chars_.end()) return base::Error::New("characteristic " + ch + " not found");
    // Fails once the link was lost, closed, or BlueZ stopped.
    if (impl_->linkLost(id_)) return kErrNotConnected;
    return it->second;
  }

  std::shared_ptr<Impl> impl_;
  const std::string id_;
  const std::string path_;
  std::vector<std::string> services_;
  std::map<std::string, std::string> chars_;
  std::map<std::string, int> pending_mtu_;
  int mtu_ = kMinMTU;
};

// A null action unsubscribes; a new action replaces the one for the same path.
void Impl::listen(const std::string& char_path, ble::NotifyFn action) {
  std::lock_guard lock(mu_);
  if (action) {
    notify_[char_path] = std::move(action);
  } else {
    notify_.erase(char_path);
  }
}

// Stops the link's gone action and its notifications without disconnecting.
void Impl::forget(const std::string& id, const std::vector<std::string>& chars) {
  std::lock_guard lock(mu_);
  gone_.erase(id);
  for (const auto& c : chars) notify_.erase(c);
}

bool Impl::linkLost(const std::string& id) {
  std::lock_guard lock(mu_);
  return !gone_.count(id);
}

base::Error Impl::disconnect(const std::string& path) {
  try {
    proxy(path)->callMethod("Disconnect").onInterface(kDevice).withTimeout(callTimeout());
  } catch (const sdbus::Error& e) {
    return FromDBus(e, "disconnect");
  }
  return {};
}

base::Result<std::unique_ptr<ble::Peripheral>> Impl::connectAndDiscover(const std::string& id,
                                                                        const std::string& path,
                                                                        ble::GoneFn gone) {
  uint64_t stops;
  {
    std::lock_guard lock(mu_);
    // Taken before Connect so a stop at any later point is noticed by the wait below.
    stops = stops_;
  }
  try {
    proxy(path)->callMethod("Connect").onInterface(kDevice)
        .withTimeout(static_cast<uint64_t>(opts_.connect_timeout.count()) * 1000);
  } catch (const sdbus::Error& e) {
    // A device that is already connected counts as success.
    if (e.getName() != "org.bluez.Error.AlreadyConnected") return FromDBus(e, "connect");
  }
  {
    // Registered before discovery, so a link lost during it is reported.
    std::lock_guard lock(mu_);
    ids_[path] = id;
    // Replaces any earlier gone action for the same ID.
    gone_[id] = std::move(gone);
  }
  // Forgets before disconnecting, so a failed connect runs no gone action.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<ble::Peripheral>> {
    forget(id, {});
    (void)disconnect(path);
    return err;
  };
  // BlueZ resolves the services itself after connecting.
  bool resolved = false;
  try {
    // Read directly because services may already be resolved, in which case no signal would come.
    resolved = proxy(path)->getProperty("ServicesResolved").onInterface(kDevice).get<bool>();
  } catch (const sdbus::Error& e) {
    return fail(FromDBus(e, "discover services"));
  }
  if (!resolved) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, opts_.call_timeout, [&] {
      // Ends when services resolve, the link drops, BlueZ stops, or shutdown starts; a BlueZ stop
      // empties gone_, so it reads as a dropped link.
      return resolved_[path] || !gone_.count(id) || stops_ != stops || stopping_;
    });
    const bool ready = resolved_[path];
    const bool dropped = !gone_.count(id);
    lock.unlock();
    // The gone action has already run and gone_ has no entry, so nothing is left to clean up.
    if (dropped) return base::Error::New("discover services: the device disconnected");
    if (!ok || !ready) return fail(base::Error::New("discover services: timed out"));
  }
  Managed objects;
  try {
    // A fresh snapshot, now holding the resolved services and characteristics.
    proxy("/")->callMethod("GetManagedObjects").onInterface(kObjects).withTimeout(callTimeout())
        .storeResultsTo(objects);
  } catch (const sdbus::Error& e) {
    return fail(FromDBus(e, "discover services"));
  }
  // shared_from_this works because BlueZRadio creates Impl with make_shared.
  auto p = std::make_unique<BlueZPeripheral>(shared_from_this(), id, path);
  p->Discover(objects);
  return std::unique_ptr<ble::Peripheral>(std::move(p));
}

base::Result<std::unique_ptr<ble::Peripheral>> Impl::Connect(const base::CancelToken& token,
                                                             const std::string& id,
                                                             ble::GoneFn gone) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    auto it = addrs_.find(id);
    // Only IDs a scan has reported can be connected.
    if (it == addrs_.end()) return ble::kErrDeviceNotFound;
    path = it->second;
    // Counted before the task starts, so shutdown waits for it.
    ++connecting_;
  }
  // The hand-off between the connecting task and this caller; whoever comes
  // second cleans up, so the task never waits for a caller that left.
  struct Handoff {
    bool done = false;
    bool abandoned = false;
    base::Result<std::unique_ptr<ble::Peripheral>> result = base::Error::New("pending");
  };
  auto h = std::make_shared<Handoff>();
  auto self = shared_from_this();
  // Detached; the task holds self and h, so Impl and the hand-off outlive this call if needed.
  std::thread([self, h, id, path, gone = std::move(gone)]() mutable {
    auto r = self->connectAndDiscover(id, path, std::move(gone));
    std::unique_ptr<ble::Peripheral> late;
    {
      std::lock_guard lock(self->mu_);
      if (h->abandoned) {
        if (r.ok()) late = std::move(r.value());
      } else {
        h->result = std::move(r);
      }
      h->done = true;
      // The notify wakes both the waiting caller and a waiting shutdown.
      --self->connecting_;
      self->cv_.notify_all();
    }
    // The caller gave up: a link made after all must not stay up.
    if (late) (void)late->Close();
  }).detach();
  auto reg = token.OnFire([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Only the token bounds this wait; the task itself ends through its own call timeouts.
  cv_.wait(lock, [&] { return h->done || token.Fired(); });
  if (h->done) return std::move(h->result);
  // Set under the lock, so the task sees it whenever it finishes.
  h->abandoned = true;
  // A fired token is reported as a timed-out connection.
  return kErrTimedOut;
}

void Impl::shutdown() {
  std::shared_ptr<sdbus::IConnection> bus;
  std::thread loop;
  std::vector<sdbus::Slot> matches;
  {
    std::unique_lock lock(mu_);
    // Ends waiting scans and service-resolution waits.
    stopping_ = true;
    cv_.notify_all();
    // Connecting tasks end by their own time limits; they need the loop.
    cv_.wait(lock, [&] { return connecting_ == 0; });
    bus = std::move(bus_);
    loop = std::move(loop_);
    matches = std::move(matches_);
  }
  // As in openBus, the loop is stopped before the slots are dropped.
  if (loop.joinable()) {
    bus->leaveEventLoop();
    loop.join();
  }
  matches.clear();
}

// ---- the public radio -------------------------------------------------------------------

namespace {

// Forwards every call to Impl, which peripherals and connecting tasks may keep alive after the
// radio is gone.
class BlueZRadio final : public ble::Radio {
 public:
  explicit BlueZRadio(BlueZOptions o) : impl_(std::make_shared<Impl>(std::move(o))) {}
  // Shuts Impl down here, because the shared pointer alone may not destroy it.
  ~BlueZRadio() override { impl_->shutdown(); }
  base::Error Enable() override { return impl_->Enable(); }
  base::Error Scan(const base::CancelToken& token, ble::FoundFn found) override {
    return impl_->Scan(token, std::move(found));
  }
  base::Result<std::unique_ptr<ble::Peripheral>> Connect(const base::CancelToken& token,
                                                         const std::string& id,
                                                         ble::GoneFn gone) override {
    return impl_->Connect(token, id, std::move(gone));
  }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

// The radio starts with no bus; the first Enable opens it.
std::unique_ptr<ble::Radio> NewBlueZ(BlueZOptions options) {
  return std::make_unique<BlueZRadio>(std::move(options));
}

}  // namespace native
