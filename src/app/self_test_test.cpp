/*
 * Checks the self-test both with the bundled checks and with checks given as lambdas, covering the
 * JSON line, the order of the two checks and the failure text.
 */
#include "app/self_test.h"

#include <gtest/gtest.h>

#include <sstream>

#include "factory/factory.h"

namespace app {
namespace {

TEST(SelfTest, PrintsTheOneJsonLine) {
  std::ostringstream out, err;
  // On failure the error text shows in the test output.
  EXPECT_EQ(RunSelfTest(out, err), 0) << err.str();
  // The version, stub size and factory name come from the build, so this line changes whenever any
  // of them does.
  EXPECT_EQ(out.str(),
            "{\"passed\":true,\"version\":\"0.8.0\",\"chip\":\"ESP32-C3\",\"stub_bytes\":6084,"
            "\"factory\":\"AI-Velmora-Factory-Default-v1.1.2\"}\n");
  EXPECT_EQ(err.str(), "");
}

TEST(SelfTest, StubSizeComesFromTheCheck) {
  std::ostringstream out, err;
  // The size printed is whatever the check returns, here 42, and the version passes through; chip
  // and factory name do not come from the checks.
  SelfTestChecks checks{"1.2.3", [] { return base::Result<size_t>(size_t{42}); },
                        [] { return base::Error(); }};
  EXPECT_EQ(runSelfTest(out, err, checks), 0);
  EXPECT_EQ(out.str(),
            "{\"passed\":true,\"version\":\"1.2.3\",\"chip\":\"ESP32-C3\",\"stub_bytes\":42,"
            "\"factory\":\"AI-Velmora-Factory-Default-v1.1.2\"}\n");
}

TEST(SelfTest, StubFailureSkipsTheFactoryCheck) {
  std::ostringstream out, err;
  // Records whether the factory check ran, which it must not after a stub failure.
  bool factory_checked = false;
  SelfTestChecks checks{"0.8.0",
                        [] { return base::Result<size_t>(base::Error::New("stub: bad json")); },
                        [&] {
                          factory_checked = true;
                          return base::Error();
                        }};
  // Failure writes nothing to out.
  EXPECT_EQ(runSelfTest(out, err, checks), 1);
  EXPECT_FALSE(factory_checked);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "self-test failed: stub: bad json\n");
}

TEST(SelfTest, FactoryFailureIsReported) {
  std::ostringstream out, err;
  SelfTestChecks checks{"0.8.0", [] { return base::Result<size_t>(size_t{6084}); },
                        [] {
                          // Only the error's message reaches the printed line.
                          return base::Error::WithCause(
                              "", "factory firmware failed its integrity check: imgava.bin missing",
                              factory::ErrFactoryIntegrity);
                        }};
  EXPECT_EQ(runSelfTest(out, err, checks), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "self-test failed: factory firmware failed its integrity check: imgava.bin missing\n");
}

}  // namespace
}  // namespace app
