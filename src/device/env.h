// How the device jobs reach the system: opening and listing serial ports,
// hot-plug events of ports, the permission check, free disk space and the
// clock every wait runs on.
//
// SystemEnv is the real system. Tests and benchmarks put the card simulator
// behind the same interface, so the connector, the loader and the jobs run
// unchanged over simulated ports on a virtual clock.
//
// Thread-safety: the job's task and request tasks (port listings) may call an
// Env at the same time; SystemEnv is safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "device/serial.h"
#include "esp/clock.h"
#include "esp/port.h"

namespace device {

// Follows hot-plug events of serial ports for one waiting phase. It begins
// watching when it is made, so a change that happens between a look at the
// port list and the next Wait is never lost. Used by one task at a time.
class PortWatch {
 public:
  virtual ~PortWatch() = default;
  // Returns true once the port list may have changed since the watch was
  // made or since the last Wait that returned true; false when `stop` fired
  // or `until` came first. It never waits once `stop` has fired.
  virtual bool Wait(esp::TimePoint until, const base::CancelToken& stop) = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Opens the serial port at `path` at `baud` (an open error comes back
  // unchanged: the jobs recognise a permission refusal in it).
  virtual base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int baud) = 0;
  // The USB serial ports that may be a card, sorted by path.
  virtual base::Result<std::vector<Candidate>> ListPorts() = 0;
  // Whether the current user may read and write the port at `path`.
  virtual base::Error CheckAccess(const std::string& path) = 0;
  // Bytes available to an ordinary user on the volume of `path`.
  virtual base::Result<uint64_t> FreeSpace(const std::string& path) = 0;
  // The clock of every wait of the jobs and the connection.
  virtual esp::Clock& Clock() = 0;

  // Polling: returns after `period`, when the port list may have changed.
  virtual void WaitForPorts(esp::Duration period) { Clock().Sleep(period); }
  // Starts following hot-plug events of serial ports; null when this
  // environment has none to follow, and the caller polls WaitForPorts.
  virtual std::unique_ptr<PortWatch> WatchPorts() { return nullptr; }
  // Whether the node at `path` may still be being set up (on Linux: udev
  // has not finished applying its rules and access lists to a port that has
  // just appeared), so that a permission refusal on it may lift by itself.
  virtual bool PortSettling(const std::string& /*path*/) { return false; }
};

// How one waiting phase learns that the port list may have changed: the
// environment's hot-plug events when it has them, else a look every
// `period`. Watching starts when the waiter is made, before the first look.
class PortWaiter {
 public:
  // With events, looks are still at most this far apart, so a lost event
  // (a sandbox that drops udev's broadcasts) costs a second, not the wait.
  static constexpr esp::Duration kRelook = std::chrono::seconds(1);

  // `stop` ends a wait early (only with events: polling sleeps its period).
  PortWaiter(Env& env, esp::Duration period, base::CancelToken stop);

  // Whether hot-plug events drive the waits.
  bool Watching() const { return watch_ != nullptr; }
  // Polling: returns after one period. With events: returns once the list
  // may have changed, `stop` fired or `until` came, within kRelook.
  void Wait(esp::TimePoint until);

 private:
  Env& env_;
  esp::Duration period_;
  base::CancelToken stop_;
  std::unique_ptr<PortWatch> watch_;
};

// The real system: esp::OpenSerial, listCandidates, portAccess, diskFree,
// the system clock, and on Linux udev's tty events (port_watch.h). Lives for
// the whole process.
Env& SystemEnv();

}  // namespace device
