/*
 * Tests the shared job frame: the text helpers and progress throttling, the identity area's
 * constants and status classes, and the JSON forms of events and requests. Further tests cover the
 * crash guard, how job error codes differ from lower-layer codes, and when closeOnDone closes the
 * device. ClosableDevice stubs every Device call and only counts closes.
 */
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
  for (const char* other : {"ESP32-S3", "ESP32-C2", "ESP32-C6", "ESP32", "", "ESP32-C3X"}) {
    EXPECT_FALSE(isESP32C3(other)) << other;
  }
  EXPECT_EQ(compactMAC("58-CF-79-12-34-56"), compactMAC("58:cf:79:12:34:56"));
  EXPECT_EQ(clip("  a b \n"), "a b");
  EXPECT_EQ(clip(std::string(3000, 'x')).size(), 2000u);

  // Two calls with total 0 send 0 once; then 1/3, 2/3 and 3/3 each give a new percent: 33, 66 and
  // 100.
  std::vector<int> sent;
  auto p = percent([&](const Event& e) { sent.push_back(e.Percent); });
  p(0, 0);
  p(0, 0);
  p(1, 3);
  p(2, 3);
  p(3, 3);
  EXPECT_EQ(sent, (std::vector<int>{0, 33, 66, 100}));
}

// The identity area is where the card's partition table puts "cardid": 16 KiB
// at 0x356000. The factory set's copy of the same numbers is tied to these at
// compile time (job.cpp).
TEST(Frame, IdentityAreaIsWhereTheCardKeepsIt) {
  // Pins the constants in decimal: 0x356000 is 3497984, 0x4000 is 16384, their sum is 3514368, and
  // 0x800000 is 8388608.
  EXPECT_EQ(kCardIDOffset, 3497984u);
  EXPECT_EQ(kCardIDSize, 16384u);
  EXPECT_EQ(kCardIDEnd, 3514368u);
  EXPECT_EQ(kMaxImage, 8388608);
}

TEST(Frame, IdentityAreaStatus) {
  // Builds an area filled with 0xFF and writes each name as a "name":"x", field at offsets 100,
  // 4100 and 8100, in the order given.
  auto with = [](std::initializer_list<const char*> names) {
    std::vector<uint8_t> a(16384, 0xFF);
    size_t at = 100;
    for (const char* n : names) {
      const std::string field = std::string("\"") + n + "\":\"x\",";
      std::copy(field.begin(), field.end(), a.begin() + at);
      at += 4000;  // spread over the area, the last one near its end
    }
    return a;
  };
  // One 0x00 byte in the last slot breaks both blank checks, so this area is "unknown".
  std::vector<uint8_t> tail_ff(16384, 0xFF);
  tail_ff[16383] = 0;
  // Covers lengths one short, one long and empty, both blanks, non-blank filler, two name orders,
  // each missing name, and lower-case names, which the case-sensitive search does not match.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {std::vector<uint8_t>(16384 - 1, 0xFF), "bad_length"},
      {std::vector<uint8_t>(16384 + 1, 0xFF), "bad_length"},
      {std::vector<uint8_t>(), "bad_length"},
      {std::vector<uint8_t>(16384, 0xFF), "blank_ff"},
      {std::vector<uint8_t>(16384, 0x00), "blank_00"},
      {tail_ff, "unknown"},
      {std::vector<uint8_t>(16384, 1), "unknown"},
      {testing::KeysArea(), "keys"},
      {with({"ProductKey", "DeviceKey", "DeviceSecret"}), "keys"},
      {with({"DeviceSecret", "DeviceKey", "ProductKey"}), "keys"},
      {with({"DeviceKey", "DeviceSecret"}), "unknown"},
      {with({"ProductKey", "DeviceSecret"}), "unknown"},
      {with({"ProductKey", "DeviceKey"}), "unknown"},
      {with({"productkey", "devicekey", "devicesecret"}), "unknown"},
  };
  for (const auto& [area, want] : cases) {
    EXPECT_EQ(cardIDStatus(area), want) << area.size();
  }
}

// An event with only Type set encodes as a lone type key, since every other field is at its
// default and left out.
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
  // rfind at position 0 tests for a prefix, because the stack trace after the newline varies from
  // run to run.
  EXPECT_EQ(err.message().rfind("internal error: boom\n", 0), 0u);
  // An empty AnyCode shows that the guard's error carries no code at all.
  EXPECT_EQ(err.AnyCode(), "");
  // A job that returns no error passes through as no error.
  EXPECT_TRUE(guard([] { return base::Error(); }).ok());
}

TEST(Frame, CodedErrorsAreToldApartFromCodedCauses) {
  const base::Error os = base::OsError("open", "/dev/ttyACM0", EACCES);
  EXPECT_FALSE(os.AnyCode().empty());  // the system error has a code of its own
  // The OS error has a code but no JobCode detail, so codeOf finds nothing, whether the error is
  // bare or wrapped.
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
  // Atomic because the close may run on the task that fires the token while the test thread reads
  // the count.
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
    // Resetting the registration before cancel detaches the close, so the later cancel closes
    // nothing.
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
    // A 1 ms timeout fires on its own, with no call to cancel.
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
    // Checked at once with no waiting, so the close must run inside closeOnDone itself.
    EXPECT_EQ(dev.closes.load(), 3);
  }
}

}  // namespace
}  // namespace device
