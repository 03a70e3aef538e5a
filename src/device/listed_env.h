// A device environment for tests that never reach a card: the port list is
// whatever the test says, no port can be opened, access is granted and the
// disk has room unless the test says otherwise. Header-only, for tests of
// this module and of its users.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "device/env.h"

namespace device::testing {

class ListedEnv final : public Env {
 public:
  // The answer of every listing; empty: no ports.
  std::function<Listing()> list;
  // The free space of every folder; empty: 1 TiB.
  std::function<base::Result<uint64_t>(const std::string&)> free_space;

  base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int) override {
    return base::OsError("open", path, ENOENT);
  }
  base::Result<std::vector<Candidate>> ListPorts() override {
    if (list) return list();
    return std::vector<Candidate>{};
  }
  base::Error CheckAccess(const std::string&) override { return {}; }
  base::Result<uint64_t> FreeSpace(const std::string& path) override {
    if (free_space) return free_space(path);
    return uint64_t{1} << 40;
  }
  esp::Clock& Clock() override { return esp::SystemClock(); }
};

}  // namespace device::testing
