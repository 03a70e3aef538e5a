#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/os_error.h"
#include "device/test_support.h"

namespace device {
namespace {

TEST(Frame, SmallHelpers) {
  EXPECT_TRUE(isESP32C3("ESP32-C3"));
  EXPECT_TRUE(isESP32C3("esp32c3"));
  EXPECT_FALSE(isESP32C3("ESP32-S3"));
  EXPECT_EQ(compactMAC("58-CF-79-12-34-56"), compactMAC("58:cf:79:12:34:56"));
  EXPECT_EQ(cardIDStatus(std::vector<uint8_t>(10)), "bad_length");
  EXPECT_EQ(cardIDStatus(std::vector<uint8_t>(kCardIDSize, 0xFF)), "blank_ff");
  EXPECT_EQ(cardIDStatus(std::vector<uint8_t>(kCardIDSize, 0)), "blank_00");
  EXPECT_EQ(cardIDStatus(testing::KeysArea()), "keys");
  std::vector<uint8_t> other(kCardIDSize, 1);
  EXPECT_EQ(cardIDStatus(other), "unknown");
  EXPECT_EQ(clip("  a b \n"), "a b");
  EXPECT_EQ(clip(std::string(3000, 'x')).size(), 2000u);

  std::vector<int> sent;
  auto p = percent([&](const Event& e) { sent.push_back(e.Percent); });
  p(0, 0);
  p(0, 0);
  p(1, 3);
  p(2, 3);
  p(3, 3);
  EXPECT_EQ(sent, (std::vector<int>{0, 33, 66, 100}));
}

TEST(Frame, EventTypesKeepTheirJsonTexts) {
  const std::pair<EventType, const char*> cases[] = {
      {EventType::kStage, "stage"},       {EventType::kProgress, "progress"},
      {EventType::kLog, "log"},           {EventType::kIdentified, "identified"},
      {EventType::kCardID, "cardid"},     {EventType::kHint, "hint"},
      {EventType::kComplete, "complete"},
  };
  for (const auto& [type, text] : cases) {
    Event e;
    e.Type = type;
    EXPECT_EQ(base::EncodeCompact(ToJson(e)), std::string(R"({"type":")") + text + R"("})");
  }
}

TEST(Frame, JsonFormsLeaveOutEmptyKeys) {
  Event e;
  e.Type = EventType::kCardID;
  e.Status = "keys";
  e.Overwrite = true;
  EXPECT_EQ(base::EncodeCompact(ToJson(e)),
            R"({"type":"cardid","status":"keys","overwrite":true})");
  Request r;
  EXPECT_EQ(base::EncodeCompact(ToJson(r)), R"({"command":""})");
  r.Port = "/dev/ttyACM0";
  r.FullBackup = true;
  r.ExpectMAC = "aa";
  EXPECT_EQ(base::EncodeCompact(ToJson(r)),
            R"({"command":"","port":"/dev/ttyACM0","fullBackup":true,"expectMac":"aa"})");
}

TEST(Frame, GuardTurnsACrashIntoAnError) {
  auto err = guard([]() -> base::Error { throw std::runtime_error("boom"); });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("internal error: boom\n", 0), 0u);
  EXPECT_EQ(err.AnyCode(), "");
  EXPECT_TRUE(guard([] { return base::Error(); }).ok());
}

TEST(Frame, CodedErrorsAreToldApartFromCodedCauses) {
  const base::Error os = base::OsError("open", "/dev/ttyACM0", EACCES);
  EXPECT_FALSE(os.AnyCode().empty());  // the system error has a code of its own
  EXPECT_EQ(codeOf(os), "");
  EXPECT_EQ(codeOf(base::Error::Wrap("connect", os)), "");
  const base::Error c = coded("write", "Write failed: %s", os.message().c_str());
  EXPECT_EQ(codeOf(c), "write");
  EXPECT_EQ(c.message(), "Write failed: open /dev/ttyACM0: permission denied");
  EXPECT_EQ(codeOf(base::Error::Wrap("job", c)), "write");
  // A plain error with the same code text is not a job's error.
  EXPECT_EQ(codeOf(base::Error::New("write", "Write failed")), "");
}

// A device that records closes, for closeOnDone alone.
class ClosableDevice final : public Device {
 public:
  std::atomic<int> closes{0};
  base::Result<std::string> Chip() override { return std::string("ESP32-C3"); }
  base::Result<std::string> MAC() override { return std::string(); }
  base::Result<SecurityState> Security() override { return SecurityState{}; }
  base::Result<uint32_t> Prepare(int) override { return uint32_t{0}; }
  base::Result<std::vector<uint8_t>> Read(uint32_t, uint32_t, const esp::Progress&) override {
    return std::vector<uint8_t>();
  }
  base::Error Write(const std::vector<esp::Segment>&, const esp::Progress&) override { return {}; }
  base::Result<std::string> MD5(uint32_t, uint32_t) override { return std::string(); }
  base::Error Reset() override { return {}; }
  base::Error Close() override {
    ++closes;
    return {};
  }
};

TEST(CloseOnDone, ClosesOnlyWhenTheTokenFiresFirst) {
  ClosableDevice dev;
  {
    auto [ctx, cancel] = base::CancelToken::WithCancel();
    auto closing = closeOnDone(ctx, dev);
    closing.Reset();
    cancel();
    EXPECT_EQ(dev.closes.load(), 0);
  }
  {
    auto [ctx, cancel] = base::CancelToken::WithCancel();
    auto closing = closeOnDone(ctx, dev);
    cancel();
    while (dev.closes.load() == 0) std::this_thread::yield();
    closing.Reset();
    EXPECT_EQ(dev.closes.load(), 1);
  }
  {
    auto [ctx, cancel] =
        base::CancelToken::WithTimeout(base::CancelToken(), std::chrono::milliseconds(1));
    auto closing = closeOnDone(ctx, dev);
    while (dev.closes.load() == 1) std::this_thread::yield();  // the time limit fires
    closing.Reset();
    EXPECT_EQ(dev.closes.load(), 2);
  }
  {
    // A token that fired before the job got its device closes it at once.
    auto [ctx, cancel] = base::CancelToken::WithCancel();
    cancel();
    auto closing = closeOnDone(ctx, dev);
    EXPECT_EQ(dev.closes.load(), 3);
  }
}

}  // namespace
}  // namespace device
