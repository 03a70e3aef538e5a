#include "device/restore_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/os_error.h"
#include "device/test_support.h"
#include "factory/factory.h"
#include "firmware/digest.h"

namespace device {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class RestoreJob : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-restore-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    root_ = dir_ + "/backups";
    auto fw = factory::Extract(dir_ + "/state");
    ASSERT_TRUE(fw.ok()) << fw.error().message();
    firmware_ = *fw;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Request restore(bool full = false) {
    Request r;
    r.FirmwareDir = firmware_;
    r.BackupDir = root_;
    r.FullBackup = full;
    return r;
  }
  Request backup() {
    Request r;
    r.Command = "backup";
    r.BackupDir = root_;
    return r;
  }
  std::vector<std::string> Sessions() const {
    std::vector<std::string> out;
    if (!fs::exists(root_)) return out;
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.is_directory()) out.push_back(e.path().string());
    }
    return out;
  }

  std::string dir_, root_, firmware_;
  testing::Rig rig;
};

TEST_F(RestoreJob, CatchesARenumeratingCardAndLeavesTheIdentityAreaAlone) {
  sim::Card& card = rig.AddCard(testing::UsbCard(), "/dev/ttyACM0", "/dev/ttyACM1");
  const std::vector<uint8_t> area(card.flash().begin() + testing::kAreaAt,
                                  card.flash().begin() + testing::kAreaAt + testing::kAreaSize);
  ASSERT_TRUE(
      rig.runner().Restore(base::CancelToken(), restore(), rig.emit(), base::CancelToken()).ok());

  EXPECT_EQ(rig.Stages(),
            (std::vector<std::string>{"preparing", "waiting", "connecting", "checking", "backup",
                                      "writing", "verifying", "cardid", "resetting"}));
  // Every factory segment is on the card; the identity area is untouched.
  for (const auto& seg : factory::Segments()) {
    const std::string bytes = ReadAll(firmware_ + "/" + seg.Name);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), card.flash().begin() + seg.Offset,
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
        << seg.Name;
  }
  EXPECT_TRUE(std::equal(area.begin(), area.end(), card.flash().begin() + testing::kAreaAt));

  const Event* done = rig.Find(EventType::kComplete);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->MAC, testing::kCardMAC);
  EXPECT_EQ(done->CardID, "keys");
  EXPECT_TRUE(done->Restarted);
  EXPECT_TRUE(rig.Logged("Caught /dev/ttyACM1 (USB JTAG/serial debug unit)"));

  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const std::string session = sessions[0];
  EXPECT_EQ(done->Session, session);
  const std::string name = fs::path(session).filename();
  ASSERT_EQ(name.size(), 15u + 1 + 12);
  EXPECT_EQ(name.substr(8, 1), "-");
  EXPECT_EQ(name.substr(16), "58cf79123456");
  EXPECT_EQ(ReadAll(session + "/cardid-before.bin"), std::string(area.begin(), area.end()));
  EXPECT_EQ(ReadAll(session + "/cardid-after.bin"), std::string(area.begin(), area.end()));
  EXPECT_EQ(ReadAll(session + "/partition-table-before.bin").size(), 4096u);
  EXPECT_FALSE(fs::exists(session + "/full-flash-before-restore.bin"));

  const auto report = Lines(ReadAll(session + "/factory-restore-report.txt"));
  ASSERT_EQ(report.size(), 16u);
  const std::string sha = firmware::Sha256Hex(std::string(area.begin(), area.end()));
  const std::vector<std::string> fixed = {"tool=AI Velmora Zedad factory restore",
                                          "factory_firmware=AI-Velmora-Factory-Default-v1.1.2",
                                          "",
                                          "port=/dev/ttyACM1",
                                          "chip=esp32c3",
                                          "mac=58:cf:79:12:34:56",
                                          "flash_size=8MB",
                                          "secure_boot=disabled",
                                          "flash_encryption=disabled",
                                          "cardid_sha256=" + sha,
                                          "cardid_status=keys",
                                          "full_backup=no",
                                          "erase_flash=no",
                                          "verify_flash=passed",
                                          "cardid_unchanged=yes",
                                          "result=success"};
  for (size_t i = 0; i < fixed.size(); ++i) {
    if (i == 2) {
      EXPECT_EQ(report[i].rfind("time=", 0), 0u);
      EXPECT_EQ(report[i].size(), 5u + 19);
      continue;
    }
    EXPECT_EQ(report[i], fixed[i]);
  }
  // The session log holds every line, the first ones copied from before.
  const auto log = Lines(ReadAll(session + "/factory-restore.log"));
  EXPECT_EQ(log.size(), rig.Logs().size());
  EXPECT_NE(log.front().find("Factory firmware AI-Velmora-Factory-Default-v1.1.2"),
            std::string::npos);
  EXPECT_NE(log.back().find("Factory restore finished"), std::string::npos);
  EXPECT_FALSE(ReadAll(root_ + "/last-connection.log").empty());
}

TEST_F(RestoreJob, AChangedIdentityAreaFails) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  auto emit = [&](const Event& e) {
    rig.events.push_back(e);
    if (e.Type == EventType::kStage && e.Stage == "verifying")
      card.flash()[testing::kAreaAt + 100] ^= 0x01;
  };
  auto err = rig.runner().Restore(base::CancelToken(), restore(), emit, base::CancelToken());
  EXPECT_EQ(err.code(), "cardid_changed");
  EXPECT_EQ(err.message(),
            "cardid changed during the restore; stop using this device and contact Tandrel");
  ASSERT_EQ(Sessions().size(), 1u);
  EXPECT_FALSE(fs::exists(Sessions()[0] + "/factory-restore-report.txt"));
  EXPECT_EQ(rig.Find(EventType::kComplete), nullptr);
}

TEST_F(RestoreJob, FullBackupMatchesTheCardAndItsChecksumFile) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  for (size_t i = 0; i < card.flash().size(); i += 512)
    card.flash()[i] = static_cast<uint8_t>(i >> 9);
  const std::vector<uint8_t> flash = card.flash();
  ASSERT_TRUE(
      rig.runner().Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken()).ok());
  const Event* done = rig.Find(EventType::kComplete);
  ASSERT_NE(done, nullptr);
  const std::string image = ReadAll(done->File);
  EXPECT_TRUE(image == std::string(flash.begin(), flash.end()));
  const std::string name = fs::path(done->File).filename();
  EXPECT_EQ(name.rfind("AI-Velmora-58cf79123456-", 0), 0u);
  EXPECT_EQ(ReadAll(done->File + ".sha256"), firmware::Sha256Hex(image) + "  " + name + "\n");
  EXPECT_EQ(fs::path(done->Session).filename().string().substr(28), "-firmware-backup");
  const auto report = Lines(ReadAll(done->Session + "/firmware-backup-report.txt"));
  ASSERT_EQ(report.size(), 13u);
  EXPECT_EQ(report[6], "security=secure_boot=disabled, flash_encryption=disabled");
  EXPECT_EQ(report[7], "file=" + name);
  EXPECT_EQ(report[8], "sha256=" + firmware::Sha256Hex(image));
  EXPECT_EQ(report[10], "cardid_status=keys");  // the area's field names survive the pattern
  EXPECT_EQ(report[11], "written_to_device=no");
  EXPECT_EQ(rig.Stages().back(), "resetting");
}

TEST_F(RestoreJob, WaitingRulesOnTheVirtualClock) {
  Runner runner = rig.runner();
  auto err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  EXPECT_EQ(err.code(), "not_found");
  EXPECT_EQ(err.message(),
            "No device was caught within 150 s. Close any serial monitor, then hold BOOT while "
            "plugging in USB.");
  std::vector<std::string> hints;
  for (const auto& e : rig.events) {
    if (e.Type == EventType::kHint) hints.push_back(e.Code);
  }
  // replug at 0 and 10 s, then not_seen every 10 s from 20 s up to 150 s.
  ASSERT_EQ(hints.size(), 15u);
  EXPECT_EQ(hints[0], "replug");
  EXPECT_EQ(hints[1], "replug");
  EXPECT_EQ(hints[2], "not_seen");
  EXPECT_EQ(hints.back(), "not_seen");
  EXPECT_GE(rig.clock.Elapsed(), 150s);
  EXPECT_LT(rig.clock.Elapsed(), 151s);
  EXPECT_TRUE(Sessions().empty());
  EXPECT_NE(ReadAll(root_ + "/last-connection.log").find("No AI Velmora has appeared on USB yet"),
            std::string::npos);
}

TEST_F(RestoreJob, TwoCardsGetTheMultipleHintAndNoCapture) {
  sim::Card& a = rig.AddCard(testing::UsbCard(), "/dev/ttyACM0");
  sim::Card& b = rig.AddCard(testing::UsbCard(), "/dev/ttyACM1");
  Runner runner = rig.runner();
  runner.WaitTimeout = 12s;
  auto err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  EXPECT_EQ(err.code(), "not_found");
  int multiple = 0;
  for (const auto& e : rig.events) multiple += e.Type == EventType::kHint && e.Code == "multiple";
  EXPECT_EQ(multiple, 3);  // at 0, just after 5 s and just after 10 s
  EXPECT_EQ(a.mode(), sim::Mode::kFirmware);
  EXPECT_EQ(b.mode(), sim::Mode::kFirmware);
}

TEST_F(RestoreJob, HandshakeFailureIsNamedAndCapturesAreSpaced) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  card.faults().stall_from_frame = 0;  // the ROM never answers
  Runner runner = rig.runner();
  runner.WaitTimeout = 10s;
  // Each capture pulses the card into download mode: one boot of the card.
  const uint64_t boots = card.boots();
  auto err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  const uint64_t captures = card.boots() - boots;
  EXPECT_EQ(err.code(), "not_found");
  EXPECT_NE(err.message().find(" Last error: ROM handshake: "), std::string::npos) << err.message();
  EXPECT_GE(captures, 1u);
  EXPECT_LE(captures, 3u);  // 10 s, at most one every 3 s plus try windows
  EXPECT_TRUE(rig.Logged("Still waiting for the device (last error: ROM handshake: "));
}

TEST_F(RestoreJob, CancelWhileWaitingLeavesNoSession) {
  auto [stop, fire_stop] = base::CancelToken::WithCancel();
  auto emit = [&, fire = fire_stop](const Event& e) {
    rig.events.push_back(e);
    if (e.Type == EventType::kHint) fire();
  };
  auto err = rig.runner().Restore(base::CancelToken(), restore(), emit, stop);
  EXPECT_EQ(err.code(), "cancelled");
  EXPECT_EQ(err.message(), "Stopped before anything was written");
  EXPECT_LT(rig.clock.Elapsed(), 20ms);
  EXPECT_TRUE(Sessions().empty());
}

TEST_F(RestoreJob, StopIsIgnoredOnceWritingStarted) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  auto [stop, fire_stop] = base::CancelToken::WithCancel();
  auto emit = [&, fire = fire_stop](const Event& e) {
    rig.events.push_back(e);
    if (e.Type == EventType::kStage && e.Stage == "writing") fire();
  };
  ASSERT_TRUE(rig.runner().Restore(base::CancelToken(), restore(), emit, stop).ok());
  EXPECT_EQ(card.mode(), sim::Mode::kFirmware);
}

TEST_F(RestoreJob, PermissionRefusal) {
  rig.AddCard(testing::UsbCard());
  Runner runner = rig.runner();
  rig.env.access = [](const std::string& p) { return base::OsError("access", p, EACCES); };
  auto err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  EXPECT_EQ(err.code(), "port_permission");
  EXPECT_EQ(err.message().rfind("No permission to open /dev/ttyACM0.", 0), 0u);
  EXPECT_TRUE(Sessions().empty());
}

TEST_F(RestoreJob, GivenPortRefusedBySystem) {
  Runner runner = rig.runner();
  runner.Connect = [](const std::string& path, const std::string& mode, int attempts, LogFn) {
    EXPECT_EQ(mode, "default-reset");
    EXPECT_EQ(attempts, 10);
    return base::Result<std::unique_ptr<Device>>(base::OsError("open", path, EACCES));
  };
  Request req = backup();
  req.Port = "/dev/ttyUSB3";
  auto err = runner.Restore(base::CancelToken(), req, rig.emit(), base::CancelToken());
  EXPECT_EQ(codeOf(err), "port_permission");
  runner.Connect = [](const std::string& path, const std::string&, int, LogFn) {
    return base::Result<std::unique_ptr<Device>>(base::OsError("open", path, ENOENT));
  };
  err = runner.Restore(base::CancelToken(), req, rig.emit(), base::CancelToken());
  EXPECT_EQ(codeOf(err), "connect");
  EXPECT_EQ(err.message(), "open /dev/ttyUSB3: no such file or directory");
}

TEST_F(RestoreJob, SixteenMegabyteCard) {
  sim::Card& card = rig.AddCard(testing::UsbCard(16));
  const std::vector<uint8_t> before = card.flash();
  auto err = rig.runner().Restore(base::CancelToken(), restore(), rig.emit(), base::CancelToken());
  EXPECT_EQ(err.code(), "flash_size");
  EXPECT_EQ(err.message(), "The factory firmware needs exactly 8 MB flash, found 16MB");
  EXPECT_TRUE(card.flash() == before);

  rig.events.clear();
  Runner runner = rig.runner();
  rig.env.free_space = [](const std::string&) -> base::Result<uint64_t> {
    return (48ull << 20) - 1;
  };
  err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  EXPECT_EQ(err.code(), "disk_space");
  EXPECT_EQ(err.message(), "Not enough free space in the backup folder");

  // A second run in the same second would find its session folder taken.
  rig.events.clear();
  rig.env.free_space = [](const std::string&) -> base::Result<uint64_t> {
    return base::Error::New("statfs failed");  // never blocks
  };
  err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  if (err.code() == "backup") {
    EXPECT_NE(err.message().find("file exists"), std::string::npos) << err.message();
    root_ += "-again";
    rig.events.clear();
    err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  }
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadAll(rig.Find(EventType::kComplete)->File).size(), 16u << 20);
  EXPECT_EQ(rig.Find(EventType::kIdentified)->Flash, "16MB");
}

TEST_F(RestoreJob, FullBackupNeedsSpace) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  const std::vector<uint8_t> before = card.flash();
  Runner runner = rig.runner();
  rig.env.free_space = [](const std::string&) -> base::Result<uint64_t> { return 20ull << 20; };
  auto err = runner.Restore(base::CancelToken(), restore(true), rig.emit(), base::CancelToken());
  EXPECT_EQ(err.code(), "disk_space");
  EXPECT_EQ(err.message(), "Less than 32 MB free in the backup folder");
  EXPECT_TRUE(card.flash() == before);
}

TEST_F(RestoreJob, StuckInRomAfterRestore) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  Runner runner = rig.runner();
  auto emit = [&](const Event& e) {
    rig.events.push_back(e);
    if (e.Type == EventType::kStage && e.Stage == "resetting") card.faults().strap_stuck_low = true;
  };
  ASSERT_TRUE(runner.Restore(base::CancelToken(), restore(), emit, base::CancelToken()).ok());
  EXPECT_FALSE(rig.Find(EventType::kComplete)->Restarted);
  EXPECT_TRUE(rig.Logged(
      "Firmware verified, but the device did not restart by itself; unplug and replug USB"));
}

TEST_F(RestoreJob, BadFactoryFolder) {
  auto req = restore();
  req.FirmwareDir = dir_ + "/nothing";
  auto err = rig.runner().Restore(base::CancelToken(), req, rig.emit(), base::CancelToken());
  EXPECT_EQ(err.code(), "firmware");
  EXPECT_EQ(err.message(), "Factory firmware file missing: " + factory::Segments()[0].Name);
}

}  // namespace
}  // namespace device

namespace device {
namespace {

TEST(RestoreTimeLimit, AFiredTokenCancelsBeforeWriting) {
  testing::Rig rig;
  char tmpl[] = "/tmp/zedad-limit-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto [ctx, cancel] = base::CancelToken::WithCancel();
  cancel();
  Request req;
  req.Command = "backup";
  req.BackupDir = dir;
  auto err = rig.runner().Restore(ctx, req, rig.emit(), base::CancelToken());
  EXPECT_EQ(codeOf(err), "cancelled");
  std::filesystem::remove_all(dir);
}

TEST(RestoreFaults, ReadDigestMismatchStopsTheBackup) {
  testing::Rig rig;
  sim::Card& card = rig.AddCard(testing::UsbCard());
  card.faults().read_digest_override = std::array<uint8_t, 16>{};
  char tmpl[] = "/tmp/zedad-rfault-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Request req;
  req.Command = "backup";
  req.BackupDir = dir;
  auto err = rig.runner().Restore(base::CancelToken(), req, rig.emit(), base::CancelToken());
  EXPECT_EQ(codeOf(err), "connect");
  EXPECT_EQ(err.message().rfind("read failed: ", 0), 0u) << err.message();
  EXPECT_EQ(rig.Find(EventType::kComplete), nullptr);
  std::filesystem::remove_all(dir);
}

// The waiting phase waits for the port list through the environment, so an
// environment told of hot-plug events can end each wait early: all of the
// time the job spends waiting passes there, one polling period at a time.
TEST(RestoreWaiting, WaitsForPortsThroughTheEnvironment) {
  class CountingEnv final : public testing::SimEnv {
   public:
    using SimEnv::SimEnv;
    void WaitForPorts(esp::Duration period) override {
      ++waits;
      waited += period;
      EXPECT_EQ(period, std::chrono::milliseconds(15));
      SimEnv::WaitForPorts(period);
    }
    int waits = 0;
    esp::Duration waited{};
  };
  sim::VirtualClock clock;
  sim::UsbHub hub{clock};
  CountingEnv env{hub, clock};
  Runner runner(env);
  runner.WaitTimeout = 1s;
  char tmpl[] = "/tmp/zedad-wait-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Request req;
  req.Command = "backup";
  req.BackupDir = dir;
  auto err = runner.Restore(
      base::CancelToken(), req, [](const Event&) {}, base::CancelToken());
  EXPECT_EQ(err.code(), "not_found");
  EXPECT_EQ(env.waits, 67);  // 0, 15, ..., 990 ms
  EXPECT_EQ(env.waited, clock.Elapsed());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace device
