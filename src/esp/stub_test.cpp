/*
 * Tests the bundled stub's contents, ParseStub's errors and RunStub against scripted and simulated
 * chips. One test replays a recorded session from a trace file: chip frames become a single
 * scripted read, and the first five host frames must match RunStub's writes. Other tests cover a
 * stub already running, one that never greets, a wrong greeting and a refused RAM block.
 */
#include "esp/stub.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "esp/test_support.h"

namespace esp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Stub, BundledStubHasTheExpectedSize) {
  auto size = StubSize();
  ASSERT_TRUE(size.ok()) << size.error().message();
  // 5880 bytes of Text plus 204 of Data.
  EXPECT_EQ(*size, 6084u);
  auto img = ParseStub(BundledStubJson());
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->Entry, 0x40380E9Au);
  EXPECT_EQ(img->TextStart, 0x40380000u);
  EXPECT_EQ(img->Text.size(), 5880u);
  EXPECT_EQ(img->Data.size(), 204u);
}

TEST(Stub, ParseErrorsNameTheKey) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {"{", ""},
      {R"({"text":"AA==","text_start":1,"data":"","data_start":2})",
       "stub key entry is missing or not a 32-bit number"},
      {R"({"entry":1,"text":5,"text_start":1,"data":"","data_start":2})",
       "stub key text is missing or not text"},
      {R"({"entry":1,"text":"AA==","text_start":1,"data":"","data_start":-2})",
       "stub key data_start is missing or not a 32-bit number"},
  };
  for (const auto& c : cases) {
    auto got = ParseStub(c.json);
    ASSERT_FALSE(got.ok()) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Each line is one JSON object with "dir" and "hex". The entry is true when dir is "host". A
// missing file gives an empty trace.
std::vector<std::pair<bool, Bytes>> LoadTrace(const std::string& name) {
  std::ifstream in(std::string(ZEDAD_SOURCE_DIR) + "/tests/sim/traces/" + name);
  std::vector<std::pair<bool, Bytes>> out;
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    std::string hex = j["hex"];
    Bytes b;
    // Two hex digits make one byte, and a trailing odd digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    out.emplace_back(j["dir"] == "host", std::move(b));
  }
  return out;
}

// The upload must be what the recorded session sent to a real chip.
TEST(Stub, UploadFramesMatchTheRecordedSession) {
  auto trace = LoadTrace("stub_upload.jsonl");
  ASSERT_FALSE(trace.empty());
  sim::VirtualClock clock;
  auto port = std::make_unique<ScriptPort>(clock);
  ScriptPort* p = port.get();
  std::vector<Bytes> want_host;
  Bytes chip_bytes;
  // Host frames are kept one per write to match ScriptPort::writes. Chip frames are joined into a
  // single scripted read.
  for (const auto& [host, bytes] : trace) {
    if (host) {
      want_host.push_back(SlipEncode(bytes));
    } else {
      auto f = SlipEncode(bytes);
      chip_bytes.insert(chip_bytes.end(), f.begin(), f.end());
    }
  }
  p->reads.push_back(chip_bytes);
  std::vector<std::string> log;
  Loader loader(
      std::move(port), [&](std::string_view l) { log.emplace_back(l); }, clock);
  ASSERT_FALSE(loader.RunStub());
  EXPECT_TRUE(loader.stub());
  // With one block each for Text (5880 bytes) and Data (204 bytes), the upload is five commands:
  // two begins, two blocks and one end.
  ASSERT_GE(want_host.size(), 5u);
  want_host.resize(5);  // the recorded session then synced with the stub
  EXPECT_EQ(p->writes, want_host);
  EXPECT_EQ(log, (std::vector<std::string>{"Uploading the flasher stub", "Flasher stub running"}));
}

TEST(Stub, AlreadyRunningStubIsNotUploadedAgain) {
  SimRig rig;
  // The first loader connects through the classic reset circuit and uploads the stub.
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  ASSERT_FALSE(rig.loader->RunStub());
  // A new connection to the same card finds the stub answering sync with 0.
  auto port = sim::OpenPort(rig.card, rig.clock);
  sim::SimPort* p = port.get();
  rig.loader.reset();
  std::vector<std::string> log;
  Loader again(
      std::move(port), [&](std::string_view l) { log.emplace_back(l); }, rig.clock);
  // The second loader connects without any reset, so it finds the stub already running.
  ASSERT_FALSE(again.Connect({}, 1));
  EXPECT_TRUE(again.stub());
  const auto sent = p->link().bytes_to_chip();
  ASSERT_FALSE(again.RunStub());
  // Nothing is sent to the chip by the second RunStub.
  EXPECT_EQ(p->link().bytes_to_chip(), sent);
  EXPECT_EQ(log, std::vector<std::string>{"Flasher stub is already running"});
}

TEST(Stub, SilentStubFailsToStart) {
  SimRig rig;
  // The simulated card never greets. The error then comes from readPacket's timeout wrapped by
  // RunStub, and stub() stays false.
  rig.card.faults().stub_never_starts = true;
  ASSERT_FALSE(rig.loader->Connect(DefaultResets(false), 1));
  auto err = rig.loader->RunStub();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "flasher stub did not start: timed out waiting for the chip");
  EXPECT_FALSE(rig.loader->stub());
}

TEST(Stub, WrongGreetingFails) {
  sim::VirtualClock clock;
  auto port = std::make_unique<ScriptPort>(clock);
  ScriptPort* p = port.get();
  Bytes answers;
  // Builds a canned chip answer for the given command byte.
  auto ok = [](uint8_t op) { return SlipEncode(Bytes{0x01, op, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}); };
  // One answer for each of RunStub's five commands, in the order sent.
  for (uint8_t op : {0x05, 0x07, 0x05, 0x07, 0x06}) {
    auto f = ok(op);
    answers.insert(answers.end(), f.begin(), f.end());
  }
  // A two-byte greeting fails the exact four-byte comparison.
  auto hello = SlipEncode(Bytes{'O', 'H'});
  answers.insert(answers.end(), hello.begin(), hello.end());
  p->reads.push_back(answers);
  Loader loader(std::move(port), nullptr, clock);
  auto err = loader.RunStub();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "flasher stub did not start: unexpected reply 4f48");
}

TEST(Stub, RefusedRamBlockIsReturned) {
  sim::VirtualClock clock;
  auto port = std::make_unique<ScriptPort>(clock);
  ScriptPort* p = port.get();
  Bytes answers = SlipEncode(Bytes{0x01, 0x05, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The second answer carries 01 07 where the ok answers have zeros, and that pair appears as the
  // status in the error.
  auto bad = SlipEncode(Bytes{0x01, 0x07, 4, 0, 0, 0, 0, 0, 1, 7, 0, 0});
  answers.insert(answers.end(), bad.begin(), bad.end());
  p->reads.push_back(answers);
  Loader loader(std::move(port), nullptr, clock);
  auto err = loader.RunStub();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to write to RAM (status 01 07)");
}

}  // namespace
}  // namespace esp
