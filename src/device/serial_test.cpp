/*
 * Tests the serial-port layer: turning system port records into candidates, parsing USB ids,
 * picking Espressif ports, telling USB-JTAG apart, the Runner's port list and its JSON form,
 * permission and disk-space checks, and connecting over the simulated hub. The pure helpers get
 * hand-built inputs. The Runner runs over testing::ListedEnv. ConnectSerial and the resets run
 * over a testing::Rig, whose virtual clock lets the tests measure long waits without sleeping.
 */
#include "device/serial.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "base/os_error.h"
#include "device/listed_env.h"
#include "device/test_support.h"

namespace device {
namespace {

TEST(ListCandidates, KeepsUsbPortsAndParsesIds) {
  const std::vector<SystemPort> ports = {
      {"/dev/ttyS0", false, "", "", "", ""},
      {"/dev/ttyUSB0", true, "10c4", "ea60", "0001", "CP2102N USB to UART Bridge"},
      {"/dev/ttyACM0", true, "303a", "1001", "F4:12:FA:00:00:01", ""},
      {"/dev/ttyACM2", true, "zz", "123456", "", "odd"},
  };
  // ttyS0 is not USB and is dropped; the other three come back ordered by path, not in input
  // order.
  const auto c = candidatesFrom(ports);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].Device, "/dev/ttyACM0");
  EXPECT_EQ(c[0].VID, 0x303A);
  EXPECT_EQ(c[0].PID, 0x1001);
  EXPECT_EQ(c[0].Description, "/dev/ttyACM0");  // no product name
  EXPECT_EQ(c[0].SerialNumber, "F4:12:FA:00:00:01");
  EXPECT_EQ(c[1].Device, "/dev/ttyACM2");
  EXPECT_EQ(c[1].VID, 0);  // not hexadecimal
  EXPECT_EQ(c[1].PID, 0);  // more than 16 bits
  EXPECT_EQ(c[2].Description, "CP2102N USB to UART Bridge");
}

TEST(ListCandidates, HexIds) {
  // Ids accept either case and leading zeros; five digits (over 16 bits), a 0x prefix or any
  // non-hex character gives 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"303a", 0x303A}, {"303A", 0x303A}, {"ffff", 0xFFFF}, {"10000", 0},
      {"", 0},          {"0x12", 0},      {"12g", 0},       {"0001", 1}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parseUSBId(text), want) << text;
}

TEST(Espressif, VendorOrDescription) {
  const std::vector<Candidate> all = {
      {"/dev/ttyACM0", "something else", 0x303A, 0x0002, ""},
      {"/dev/ttyUSB0", "CP2102 for ESPRESSIF boards", 0x10C4, 0xEA60, ""},
      {"/dev/ttyUSB1", "CP2102N USB to UART Bridge", 0x10C4, 0xEA60, ""},
  };
  // ttyACM0 is kept by its vendor id alone and ttyUSB0 by ESPRESSIF in its description; ttyUSB1
  // has the same bridge ids but neither mark.
  const auto e = espressif(all);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].Device, "/dev/ttyACM0");
  EXPECT_EQ(e[1].Device, "/dev/ttyUSB0");
}

TEST(IsUSBJTAG, UnknownAndFailedListingCountAsJtag) {
  const Listing list = std::vector<Candidate>{{"/dev/ttyACM0", "jtag", 0x303A, 0x1001, ""},
                                              {"/dev/ttyUSB0", "bridge", 0x10C4, 0xEA60, ""}};
  // The path matches although its case differs from the listing's.
  EXPECT_TRUE(isUSBJTAG(list, "/DEV/TTYACM0"));
  EXPECT_FALSE(isUSBJTAG(list, "/dev/ttyUSB0"));
  // A path missing from the listing counts as JTAG, as does any path when the listing itself
  // failed.
  EXPECT_TRUE(isUSBJTAG(list, "/dev/ttyACM7"));
  const Listing broken = base::Error::New("no udev");
  EXPECT_TRUE(isUSBJTAG(broken, "/dev/ttyUSB0"));
}

TEST(Ports, RecommendedFirstThenPath) {
  testing::ListedEnv env;
  Runner r(env);
  // ttyS9, with no ids, is left out. The two Espressif ports come first by path, and ttyAAA comes
  // last although it sorts first by path, because it is not recommended.
  env.list = []() -> Listing {
    return std::vector<Candidate>{{"/dev/ttyACM1", "", 0x303A, 0x1001, "b"},
                                  {"/dev/ttyACM0", "JTAG", 0x303A, 0x1001, "a"},
                                  {"/dev/ttyAAA", "bridge", 0x10C4, 0xEA60, ""},
                                  {"/dev/ttyS9", "", 0, 0, ""}};
  };
  auto ports = r.Ports(base::CancelToken());
  ASSERT_TRUE(ports.ok());
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[0].Path, "/dev/ttyACM0");
  EXPECT_EQ((*ports)[1].Path, "/dev/ttyACM1");
  EXPECT_EQ((*ports)[1].Label, "/dev/ttyACM1");
  EXPECT_EQ((*ports)[2].Path, "/dev/ttyAAA");
  EXPECT_FALSE((*ports)[2].Recommended);
  // The ids appear in decimal: 12346 is 0x303A and 4097 is 0x1001.
  EXPECT_EQ(
      base::EncodeCompact(ToJson((*ports)[0])),
      R"({"path":"/dev/ttyACM0","vid":12346,"pid":4097,"serial":"a","label":"JTAG","recommended":true})");

  env.list = []() -> Listing { return base::Error::New("udev gone"); };
  auto failed = r.Ports(base::CancelToken());
  ASSERT_FALSE(failed.ok());
  // The listing's error keeps its text behind a fixed prefix.
  EXPECT_EQ(failed.error().message(), "listing serial ports failed: udev gone");

  // A token cancelled before the call makes Ports fail with the canceled kind.
  auto [gone, cancel] = base::CancelToken::WithCancel();
  cancel();
  EXPECT_TRUE(r.Ports(gone).error().Is(base::kErrCanceled));
}

TEST(Permission, KindOrText) {
  EXPECT_FALSE(permissionDenied(base::Error()));
  // EACCES is found through a wrapping error; the next case finds it by its text alone, and ENOENT
  // does not count.
  EXPECT_TRUE(permissionDenied(base::Error::Wrap("connect", base::OsError("open", "/x", EACCES))));
  EXPECT_TRUE(permissionDenied(base::Error::New("open /dev/x: Permission denied")));
  EXPECT_FALSE(permissionDenied(base::OsError("open", "/x", ENOENT)));
  EXPECT_TRUE(portAccess("/nonexistent/tty").Is(base::kErrNotExist));
}

TEST(DiskFree, AvailableNotTotal) {
  auto got = diskFree("/tmp");
  ASSERT_TRUE(got.ok());
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/tmp", &st), 0);
  // The free space is blocks available to unprivileged users times the fragment size, so it can be
  // below the disk's total.
  EXPECT_EQ(*got, uint64_t{st.f_bavail} * st.f_frsize);
  EXPECT_FALSE(diskFree("/nonexistent/folder").ok());
}

// The serial connection over the simulated hub: reset modes and the checked
// restart.
TEST(ConnectSerial, NoResetNeverTouchesTheLines) {
  testing::Rig rig;
  auto cfg = testing::UsbCard();
  cfg.start_in_download = true;
  sim::Card& card = rig.AddCard(cfg);
  const uint64_t boots = card.boots();
  auto dev = ConnectSerial(rig.env, "/dev/ttyACM0", "no-reset", 2, {});
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  // An unchanged boot count shows the card was never restarted.
  EXPECT_EQ(card.boots(), boots);
  auto chip = (*dev)->Chip();
  ASSERT_TRUE(chip.ok());
  EXPECT_TRUE(isESP32C3(*chip));
}

TEST(ConnectSerial, BridgeUsesTheClassicResets) {
  testing::Rig rig;
  auto cfg = sim::CardConfig::WithFlashMiB(8);
  cfg.strap_sample_delay = std::chrono::milliseconds(300);  // slow RC: 50 ms is too short
  // A UART bridge with CP2102N ids, so no USB-JTAG reset applies.
  rig.AddCard(cfg, "/dev/ttyUSB0", "", 0x10C4, 0xEA60, "CP2102N USB to UART Bridge");
  std::vector<std::string> logs;
  auto dev = ConnectSerial(rig.env, "/dev/ttyUSB0", "default-reset", 4,
                           [&](std::string_view l) { logs.emplace_back(l); });
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  auto size = (*dev)->Prepare(kSerialBaud);
  ASSERT_TRUE(size.ok());
  // 8 MiB is 8 << 20 = 8388608 bytes.
  EXPECT_EQ(*size, 8u << 20);
  bool logged = false;
  for (const auto& l : logs) logged = logged || l == "Flash ID 1740c8, size 8MB";
  EXPECT_TRUE(logged);
}

TEST(ConnectSerial, ResetOfACardThatRestarts) {
  testing::Rig rig;
  sim::Card& card = rig.AddCard(testing::UsbCard());
  std::vector<std::string> logs;
  auto dev = ConnectSerial(rig.env, "/dev/ttyACM0", "default-reset", 4,
                           [&](std::string_view l) { logs.emplace_back(l); });
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  const auto before = rig.clock.Elapsed();
  EXPECT_TRUE((*dev)->Reset().ok());
  EXPECT_EQ(card.mode(), sim::Mode::kFirmware);
  // On the virtual clock, Reset takes at least 1500 ms while it waits for the card to come back.
  EXPECT_GE(rig.clock.Elapsed() - before, std::chrono::milliseconds(1500));
  EXPECT_EQ(logs.back(), "Device restarted");
  EXPECT_TRUE((*dev)->Close().ok());  // after Reset, and twice
  EXPECT_TRUE((*dev)->Close().ok());
}

TEST(ConnectSerial, StuckInRomFailsAfterTheWatchdog) {
  testing::Rig rig;
  sim::Card& card = rig.AddCard(testing::UsbCard());
  // The stuck strap keeps the card in ROM after every reset, so Reset tries the watchdog second
  // and then gives up.
  card.faults().strap_stuck_low = true;
  std::vector<std::string> logs;
  auto dev = ConnectSerial(rig.env, "/dev/ttyACM0", "default-reset", 4,
                           [&](std::string_view l) { logs.emplace_back(l); });
  ASSERT_TRUE(dev.ok());
  auto err = (*dev)->Reset();
  EXPECT_EQ(err.message(), "the device did not restart by itself; unplug and replug USB");
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "Still in download mode; restarting with the watchdog");
  EXPECT_EQ(logs.back(), "The device is still in download mode after two resets");
}

TEST(SimHub, ReenumeratesUnderANewNameInDownloadMode) {
  testing::Rig rig;
  // A ROM name makes the card drop off the bus in download mode and return as /dev/ttyACM1.
  sim::Card& card = rig.AddCard(testing::UsbCard(), "/dev/ttyACM0", "/dev/ttyACM1");
  const Candidate c{"/dev/ttyACM0", "jtag", 0x303A, 0x1001, ""};
  EXPECT_TRUE(quickBootloaderReset(rig.env, c));
  EXPECT_EQ(card.mode(), sim::Mode::kRom);
  EXPECT_TRUE(rig.hub.List().empty());  // off the bus for a moment
  // 300 virtual milliseconds are enough for the card to reappear.
  rig.clock.Sleep(std::chrono::milliseconds(300));
  auto listed = rig.hub.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "/dev/ttyACM1");
  EXPECT_FALSE(quickBootloaderReset(rig.env, c));  // old name is gone
  auto dev = ConnectSerial(rig.env, "/dev/ttyACM1", "no-reset", 2, {});
  ASSERT_TRUE(dev.ok()) << dev.error().message();
  // Only the reset into ROM dropped the card; the no-reset connection added no drop.
  EXPECT_EQ(rig.hub.drops(card), 1);
}

}  // namespace
}  // namespace device
