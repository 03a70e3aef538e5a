/*
 * Runs the stub-size check and, only if it passes, the factory check; a failure writes one message
 * to err and returns 1, otherwise one JSON line goes to out and 0 is returned.
 */
#include "app/self_test.h"

#include "app/options.h"
#include "base/json.h"
#include "esp/stub.h"
#include "factory/factory.h"

namespace app {

int runSelfTest(std::ostream& out, std::ostream& err, const SelfTestChecks& checks) {
  base::Result<size_t> stub_bytes = checks.stub_size();
  // A failed stub check skips the factory check and reports its own error.
  base::Error failure = stub_bytes.ok() ? checks.verify_factory() : stub_bytes.error();
  if (failure) {
    err << "self-test failed: " << failure.message() << "\n";
    err.flush();
    return 1;
  }
  base::Json line = base::Json::object();
  line["passed"] = true;
  line["version"] = std::string(checks.version);
  line["chip"] = "ESP32-C3";
  // Reading the size is sound here: failure returned above.
  line["stub_bytes"] = *stub_bytes;
  line["factory"] = std::string(factory::kFirmwareName);
  out << base::EncodeReply(line);
  out.flush();
  return 0;
}

int RunSelfTest(std::ostream& out, std::ostream& err) {
  return runSelfTest(out, err, {kVersion, esp::StubSize, factory::Verify});
}

}  // namespace app
