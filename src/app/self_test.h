// The -self-test mode: checks the flasher stub and the factory firmware set
// carried inside the program and prints one line. Builds nothing else,
// touches no state folder and takes no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string_view>

#include "base/error.h"

namespace app {

// Prints {"passed":true,"version":...,"chip":"ESP32-C3","stub_bytes":N,
// "factory":...} and a line feed on `out` and returns 0; or prints
// "self-test failed: <error>" on `err` and returns 1.
int RunSelfTest(std::ostream& out, std::ostream& err);

// RunSelfTest with its checks and version given, for tests.
struct SelfTestChecks {
  std::string_view version;
  std::function<base::Result<size_t>()> stub_size;
  std::function<base::Error()> verify_factory;
};
int runSelfTest(std::ostream& out, std::ostream& err, const SelfTestChecks& checks);

}  // namespace app
