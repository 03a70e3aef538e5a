// Behaviour of the simulator that the trace replay does not reach: boot
// paths, flash semantics and the USB bus.
#include "sim/card.h"

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "esp/packet.h"
#include "esp/slip.h"
#include "sim/usb_bus.h"
#include "sim/virtual_clock.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Keeps every emitted byte in order and ignores the time, so tests can search the card's text
// output.
class Capture final : public Output {
 public:
  void Emit(TimePoint, Bytes bytes) override { out.insert(out.end(), bytes.begin(), bytes.end()); }
  Bytes out;
};

// Per the line comments, EN goes low then rises, and the boot pin goes low at the same instant and
// is held for `hold`. A 50 ms hold keeps it low when the pin is sampled after the RC delay, giving
// the ROM; a 2 ms hold releases it first, giving firmware.
TEST(Card, ClassicResetBootsRomOnlyWithBootPinLowAtSampling) {
  struct Case {
    Duration hold;  // DTR kept on after EN rises
    Mode want;
  } cases[] = {{milliseconds(50), Mode::kRom}, {milliseconds(2), Mode::kFirmware}};
  for (const auto& c : cases) {
    Card card;
    Capture cap;
    card.SetOutput(&cap);
    TimePoint t{};
    card.SetLines(false, true, t);  // EN low
    t += milliseconds(100);
    card.SetLines(true, true, t);   // EN rises (RC delay before sampling)
    card.SetLines(true, false, t);  // boot pin low
    t += c.hold;
    card.SetLines(false, false, t);  // boot pin released
    card.AdvanceTo(t + milliseconds(10));
    EXPECT_EQ(card.mode(), c.want);
    // The boot text must match the mode chosen.
    const std::string text(cap.out.begin(), cap.out.end());
    EXPECT_NE(text.find(c.want == Mode::kRom ? "wait uart0 download" : "SPI_FAST_FLASH_BOOT"),
              std::string::npos);
  }
}

// A default card is not in download mode, so even a well-formed SLIP sync request gets no bytes
// back and counts as no frame.
TEST(Card, FirmwareIgnoresTheProtocol) {
  Card card;
  Capture cap;
  card.SetOutput(&cap);
  Bytes sync = {0x07, 0x07, 0x12, 0x20};
  sync.resize(36, 0x55);
  card.Receive(esp::SlipEncode(esp::BuildRequest(esp::kOpSync, sync, 0)), TimePoint{});
  EXPECT_TRUE(cap.out.empty());
  EXPECT_EQ(card.frames_received(), 0u);
}

TEST(Card, ProgrammingWithoutEraseOnlyClearsBits) {
  CardConfig config;
  config.start_in_download = true;
  Card card(config);
  Capture cap;
  card.SetOutput(&cap);
  // The first 16 bytes start as 0xF0, so the check after the write shows whether the begin request
  // erased them.
  std::fill_n(card.flash().begin(), 16, 0xF0);
  // The ROM's plain write erases the region first; the result is the data.
  auto begin = esp::le({16, 1, 0x1000, 0});
  card.HandleFrame(esp::BuildRequest(0x02, begin, 0), TimePoint{});
  Bytes block(16, 0x0F);
  auto data = esp::le({16, 0, 0, 0});
  data.insert(data.end(), block.begin(), block.end());
  card.HandleFrame(esp::BuildRequest(0x03, data, esp::checksum(block)), TimePoint{});
  EXPECT_EQ(card.flash()[0], 0x0F);
  EXPECT_EQ(card.flash()[16], 0xFF);  // rest of the erased sector
  // Writing again without a new erase ANDs into what is there.
  Bytes again(16, 0xF3);
  auto data2 = esp::le({16, 0, 0, 0});
  data2.insert(data2.end(), again.begin(), again.end());
  // With erase failing, the second begin leaves the flash as it is, so the write ANDs in: 0x0F &
  // 0xF3 = 0x03.
  card.faults().erase_fails = true;
  card.HandleFrame(esp::BuildRequest(0x02, begin, 0), TimePoint{});
  card.HandleFrame(esp::BuildRequest(0x03, data2, esp::checksum(again)), TimePoint{});
  EXPECT_EQ(card.flash()[0], 0x03);
}

TEST(Card, FlashSizesAndJedecIds) {
  // For each size, flash_size is the size shifted by 20 (8 MiB gives 8388608 bytes) and the id's
  // low 16 bits are the same.
  for (uint32_t mib : {4u, 8u, 16u, 32u, 64u}) {
    auto c = CardConfig::WithFlashMiB(mib);
    EXPECT_EQ(c.flash_size, mib << 20);
    EXPECT_EQ(c.jedec_id & 0xFFFF, 0x40C8u);
  }
  // The byte above those 16 bits differs between 8 and 64 MiB.
  EXPECT_EQ(CardConfig::WithFlashMiB(8).jedec_id, 0x1740C8u);
  EXPECT_EQ(CardConfig::WithFlashMiB(64).jedec_id, 0x1A40C8u);
}

TEST(UsbBus, PlugOpenUnplug) {
  VirtualClock clock;
  Card card;
  UsbBus bus(clock);
  UsbDeviceInfo info;
  info.name = "/dev/ttyACM0";
  bus.Plug(info, card);
  ASSERT_EQ(bus.List().size(), 1u);
  EXPECT_EQ(bus.List()[0].vid, 0x303A);

  auto port = bus.Open("/dev/ttyACM0", 115200);
  ASSERT_TRUE(port.ok());
  // The first port is still alive, so its Link is too, and the bus refuses a second opener.
  auto busy = bus.Open("/dev/ttyACM0", 115200);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "open /dev/ttyACM0: device or resource busy");

  bus.Unplug("/dev/ttyACM0");
  EXPECT_TRUE(bus.List().empty());
  Bytes buf(8);
  // The port outlives the unplug; its Link is now marked unplugged, so Read fails with an I/O
  // error.
  auto r = (*port)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read /dev/ttyACM0: input/output error");
  auto gone = bus.Open("/dev/ttyACM0", 115200);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(base::kErrNotExist));
}

TEST(UsbBus, BootHookSeesEveryRestart) {
  VirtualClock clock;
  CardConfig config;
  config.usb_jtag = true;
  Card card(config);
  std::vector<Mode> boots;
  // Every boot is recorded with its mode, so the list shows both how many restarts happened and
  // their order.
  card.on_boot = [&](Mode m) { boots.push_back(m); };
  TimePoint t{};
  // The USB serial/JTAG download sequence, then a plain reset.
  card.SetLines(true, false, t);
  card.SetLines(true, true, t);
  card.SetLines(false, true, t);
  t += milliseconds(100);
  card.SetLines(false, false, t);
  card.SetLines(false, true, t);
  t += milliseconds(100);
  card.SetLines(false, false, t);
  EXPECT_EQ(boots, (std::vector<Mode>{Mode::kRom, Mode::kFirmware}));
}

}  // namespace
}  // namespace sim
