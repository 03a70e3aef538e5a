#include "device/env.h"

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
};

}  // namespace

Env& SystemEnv() {
  // Never destroyed: jobs may still run while the process exits.
  static systemEnv* env = new systemEnv();
  return *env;
}

}  // namespace device
