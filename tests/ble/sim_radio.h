// Simulated Bluetooth: a Radio with simulated peripherals in range, for the
// bridge's tests, the test harness and the page tests.
//
// A peripheral has GATT services and characteristics; each characteristic
// can be read (its value), written (the value is kept and logged, and an
// optional behaviour may answer with notifications or an error) and
// subscribed to. The test side notifies, drops the link, takes the device
// out of range, and holds operations mid-way, as a real card would.
//
// Like a real central, the radio connects only to devices that one of its
// scans has heard, a device out of range makes a connect wait until it is
// given up, and reads of values longer than 512 bytes fail.
//
// Thread-safety: everything may be called from any thread. Actions handed
// to the radio (found, gone, notify) run on the thread that caused them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/clock.h"
#include "ble/radio.h"

namespace blesim {

class Peripheral;

// Runs on each write to a characteristic, after the value is stored; an
// error fails the write. It may call Notify on the peripheral.
using WriteBehaviour =
    std::function<base::Error(Peripheral& p, const std::string& value)>;

struct Characteristic {
  std::string uuid;
  std::string value;
  bool read = true;
  bool write = true;
  bool notify = true;
  WriteBehaviour on_write;
};

struct Service {
  std::string uuid;
  std::vector<Characteristic> chars;
  // Its characteristics cannot be discovered (the service goes unlisted).
  bool undiscoverable = false;
};

struct PeripheralConfig {
  std::string id;    // 36-character UUID text
  std::string name;  // advertised local name
  int rssi = -50;
  std::vector<std::string> advertised;  // advertised service UUIDs
  std::vector<Service> services;
  int mtu = 185;
};

// A 36-character device ID made from a small number (for tests).
std::string DeviceID(int n);

// Time-free behaviours that tests and the harness reuse.
// Echo: every write is notified back on the same characteristic.
WriteBehaviour Echo(const std::string& service, const std::string& ch);

class Radio;

class Peripheral {
 public:
  Peripheral(Radio& radio, PeripheralConfig config);
  const PeripheralConfig& config() const { return config_; }
  const std::string& id() const { return config_.id; }

  // From the device: a notification of `value` on a subscribed
  // characteristic; false when nobody is subscribed.
  bool Notify(const std::string& service, const std::string& ch, const std::string& value);
  // The link drops by itself (the card switched off): the gone action runs.
  void DropLink();
  // In range: heard by scans and reachable by connects.
  void SetInRange(bool in_range);
  void SetRSSI(int rssi);
  // What the next advertisements carry.
  void SetAdvert(const std::string& name, int rssi, std::vector<std::string> services);
  void SetValue(const std::string& service, const std::string& ch, const std::string& value);
  // Every value written to the characteristic, in order.
  std::vector<std::string> Written(const std::string& service, const std::string& ch) const;
  // While held, GATT operations wait (the link seems to stall); a drop or a
  // close ends the wait with an error.
  void Hold();
  void Release();
  // The next operation of this kind ("read", "write", "subscribe") fails.
  void FailNext(const std::string& op, base::Error err);

  bool Connected() const;
  int Connects() const;
  int Closes() const;
  // The most operations that ever ran at once on one link.
  int MaxConcurrentOps() const;
  // True once an operation is waiting at the hold.
  bool Waiting() const;

  class Link;

 private:
  friend class Radio;
  friend class Link;
  Characteristic* find(const std::string& service, const std::string& ch);
  base::Error enter(const std::shared_ptr<Link>& link, const std::string& op);
  void leave();

  Radio& radio_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  PeripheralConfig config_;
  bool in_range_ = true;
  bool held_ = false;
  int waiting_ = 0;
  std::map<std::string, base::Error> fail_next_;
  std::map<std::string, std::vector<std::string>> written_;
  std::weak_ptr<Link> link_;
  int connects_ = 0, closes_ = 0, running_ = 0, max_running_ = 0;
};

struct RadioOptions {
  // While scanning, every device in range advertises this often (zero: only
  // when a scan starts and when Advertise is called).
  std::chrono::milliseconds advert_interval{0};
};

class Radio final : public ble::Radio {
 public:
  explicit Radio(RadioOptions options = {});
  ~Radio() override;

  // A device in range from now on.
  Peripheral& Add(PeripheralConfig config);
  Peripheral* Find(const std::string& id);
  // Every device in range advertises once more (to a running scan).
  void Advertise();

  // Switching on fails with `err` (ok: succeeds again).
  void SetEnableError(base::Error err);
  // The running scan (and the next ones) end at once with `err`.
  void SetScanError(base::Error err);
  // While held, connects wait (until released or given up).
  void HoldConnects();
  void ReleaseConnects();

  int Enables() const;
  int Scans() const;
  bool Scanning() const;
  // Waits until at least `n` scans have begun (false when `limit` passes
  // first: a safety bound for a broken build, not a timing).
  bool WaitScans(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // A connect is waiting at the hold or for a device out of range.
  bool ConnectWaiting() const;

  base::Error Enable() override;
  base::Error Scan(const base::CancelToken& token, ble::FoundFn found) override;
  base::Result<std::unique_ptr<ble::Peripheral>> Connect(const base::CancelToken& token,
                                                         const std::string& id,
                                                         ble::GoneFn gone) override;

 private:
  friend class Peripheral;
  void wake();

  const RadioOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<Peripheral>> devices_;
  std::vector<std::string> heard_;
  base::Error enable_err_;
  base::Error scan_err_;
  bool connects_held_ = false;
  int enables_ = 0, scans_ = 0, scanning_ = 0, connect_waiting_ = 0;
  uint64_t advert_round_ = 0;
};

// A clock that moves only when told; timers fire when it passes them.
class ManualClock final : public ble::Clock {
 public:
  time_point Now() const override;
  std::pair<base::CancelToken, base::CancelToken::Cancel> After(const base::CancelToken& parent,
                                                                duration d) override;
  // Moves time on and fires the timers that are due, on this thread.
  void Advance(duration d);
  // Durations of the timers armed so far, in order.
  std::vector<duration> Armed() const;

 private:
  mutable std::mutex mu_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  struct Timer {
    time_point at;
    base::CancelToken::Cancel fire;
  };
  std::vector<Timer> timers_;
  std::vector<duration> armed_;
};

}  // namespace blesim
