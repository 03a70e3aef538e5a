/*
 * Each systemEnv method forwards to the system's serial, permission, disk-space and hot-plug
 * helpers. SystemEnv hands out one instance for the whole process. PortWaiter decides once, when
 * it is made, whether it waits on hot-plug events or polls WaitForPorts.
 */
#include "device/env.h"

#include <algorithm>

#include "device/port_watch.h"
#include "esp/serial_port.h"

namespace device {
namespace {

class systemEnv final : public Env {
 public:
  base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int baud) override {
    return esp::OpenSerial(path, baud);
  }
  base::Result<std::vector<Candidate>> ListPorts() override { return listCandidates(); }
  base::Error CheckAccess(const std::string& path) override { return portAccess(path); }
  base::Result<uint64_t> FreeSpace(const std::string& path) override { return diskFree(path); }
  esp::Clock& Clock() override { return esp::SystemClock(); }
  std::unique_ptr<PortWatch> WatchPorts() override { return watchSystemPorts(); }
  bool PortSettling(const std::string& path) override { return systemPortSettling(path); }
};

}  // namespace

Env& SystemEnv() {
  // Never destroyed: jobs may still run while the process exits.
  static systemEnv* env = new systemEnv();
  return *env;
}

PortWaiter::PortWaiter(Env& env, esp::Duration period, base::CancelToken stop)
    : env_(env), period_(period), stop_(std::move(stop)), watch_(env.WatchPorts()) {}

// With events, each wait is capped at kRelook: if `until` is 10 s away it waits at most 1 s, and
// if `until` is 0.3 s away it waits 0.3 s.
void PortWaiter::Wait(esp::TimePoint until) {
  if (!watch_) {
    env_.WaitForPorts(period_);
    return;
  }
  (void)watch_->Wait(std::min(until, env_.Clock().Now() + kRelook), stop_);
}

}  // namespace device
