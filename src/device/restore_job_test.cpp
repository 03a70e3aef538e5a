#include "device/restore_job.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/os_error.h"
#include "device/device.h"
#include "device/listed_env.h"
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

// The waiting phase keeps its rules whether it polls the port list or
// follows hot-plug events.
enum class Waiting { kPolling, kEvents };
void PrintTo(Waiting w, std::ostream* os) { *os << (w == Waiting::kEvents ? "events" : "polling"); }

class WaitingPhase : public RestoreJob, public ::testing::WithParamInterface<Waiting> {
 protected:
  void SetUp() override {
    RestoreJob::SetUp();
    rig.env.events = events();
  }
  bool events() const { return GetParam() == Waiting::kEvents; }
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

// A backup reads a card whatever its protection; this one has development
// flash encryption (one counter bit burnt).
TEST_F(RestoreJob, FullBackupMatchesTheCardAndItsChecksumFile) {
  auto cfg = testing::UsbCard();
  cfg.flash_crypt_cnt = 0b001;
  cfg.key_purposes[0] = 4;
  sim::Card& card = rig.AddCard(cfg);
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
  EXPECT_EQ(report[6], "security=secure_boot=disabled, flash_encryption=enabled");
  EXPECT_TRUE(rig.Logged(
      "Flash Encryption is enabled; the backup holds encrypted data and only fits this device"));
  EXPECT_FALSE(fs::exists(done->File + ".part"));
  EXPECT_EQ(report[7], "file=" + name);
  EXPECT_EQ(report[8], "sha256=" + firmware::Sha256Hex(image));
  EXPECT_EQ(report[10], "cardid_status=keys");  // the area's field names survive the pattern
  EXPECT_EQ(report[11], "written_to_device=no");
  EXPECT_EQ(rig.Stages().back(), "resetting");
}

TEST_P(WaitingPhase, WaitingRulesOnTheVirtualClock) {
  Runner runner = rig.runner();
  auto err = runner.Restore(base::CancelToken(), backup(), rig.emit(), base::CancelToken());
  EXPECT_EQ(codeOf(err), "not_found");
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
  // Polling looks every 15 ms; with events the job looks when something
  // changed, when a hint is due, and once a second in case an event was lost.
  if (events()) {
    EXPECT_LE(rig.env.listings, 160);
  } else {
    EXPECT_GE(rig.env.listings, 9000);
  }
}

TEST_P(WaitingPhase, TwoCardsGetTheMultipleHintAndNoCapture) {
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

TEST_P(WaitingPhase, HandshakeFailureIsNamedAndCapturesAreSpaced) {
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

TEST_P(WaitingPhase, CancelWhileWaitingLeavesNoSession) {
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

// The "writing" stage is the job's word that it no longer stops: a stop that
// comes with it (taken before it was seen) is honoured, one after it is not.
TEST_F(RestoreJob, StopsUpToTheWritingStageAndNotAfter) {
  sim::Card& card = rig.AddCard(testing::UsbCard());
  const std::vector<uint8_t> before = card.flash();
  {
    auto [stop, fire_stop] = base::CancelToken::WithCancel();
    auto emit = [&, fire = fire_stop](const Event& e) {
      if (e.Type == EventType::kStage && e.Stage == "writing") fire();
      rig.events.push_back(e);
    };
    auto err = rig.runner().Restore(base::CancelToken(), restore(), emit, stop);
    EXPECT_EQ(codeOf(err), "cancelled");
    EXPECT_TRUE(card.flash() == before);
  }
  root_ += "-again";  // a session folder of its own
  {
    auto [stop, fire_stop] = base::CancelToken::WithCancel();
    bool writing = false;
    auto emit = [&, fire = fire_stop](const Event& e) {
      if (e.Type == EventType::kStage) writing = e.Stage == "writing";
      if (writing && e.Type == EventType::kProgress) fire();
      rig.events.push_back(e);
    };
    ASSERT_TRUE(rig.runner().Restore(base::CancelToken(), restore(), emit, stop).ok());
    EXPECT_FALSE(card.flash() == before);
    EXPECT_EQ(card.mode(), sim::Mode::kFirmware);
  }
}

// Every eFuse state the simulator burns: the restore refuses the card after
// "checking" when either protection is on, and writes nothing.
TEST_F(RestoreJob, RefusesEachProtectedEfuseState) {
  for (const auto& state : testing::EfuseStates()) {
    SCOPED_TRACE(state.name);
    testing::Rig r;
    auto cfg = testing::UsbCard();
    state.burn(cfg);
    sim::Card& card = r.AddCard(cfg);
    const std::vector<uint8_t> before = card.flash();
    root_ = dir_ + "/" + state.name;
    // A card that passes is stopped at the next checkpoint, before writing.
    auto [stop, fire_stop] = base::CancelToken::WithCancel();
    auto emit = [&, fire = fire_stop](const Event& e) {
      r.events.push_back(e);
      if (e.Type == EventType::kIdentified) fire();
    };
    auto err = r.runner().Restore(base::CancelToken(), restore(), emit, stop);
    if (state.secure_boot || state.flash_encryption) {
      EXPECT_EQ(codeOf(err), "secure");
      EXPECT_EQ(err.message(), "Secure Boot or Flash Encryption is enabled; refusing to write");
      EXPECT_EQ(r.Find(EventType::kIdentified), nullptr);
    } else {
      EXPECT_EQ(codeOf(err), "cancelled");
      EXPECT_TRUE(r.Logged("Secure Boot and Flash Encryption are both disabled"));
    }
    EXPECT_EQ(r.Stages().back(), "checking");
    EXPECT_TRUE(card.flash() == before);
  }
}

// A refusal on a port that udev is still setting up (right after it
// appeared, also under the new name a capture makes the card take) is waited
// out for a short grace period; a refusal on a port udev has finished ends
// the wait at once.
TEST_P(WaitingPhase, PermissionRefusals) {
  struct Case {
    const char* name;
    const char* refused;   // the port refused, "" none
    esp::Duration lifts;   // the refusal lifts at this time; zero: never
    bool settling;         // udev has not finished that port
    const char* code;      // how the job ends ("cancelled": stopped once caught)
    const char* caught;    // the port the job caught, "" none
    esp::Duration atMost;  // the job's time
    uint64_t captures;     // download-mode resets the job gave the card
  };
  const Case cases[] = {
      {"no refusal", "", {}, false, "cancelled", "/dev/ttyACM1", 1s, 1},
      {"finished node", "/dev/ttyACM0", {}, false, "port_permission", "", 100ms, 0},
      {"settling node that lifts", "/dev/ttyACM0", 500ms, true, "cancelled", "/dev/ttyACM1", 2s, 1},
      {"settling node that stays shut", "/dev/ttyACM0", {}, true, "port_permission", "", 3s, 0},
      {"re-enumerated node that lifts", "/dev/ttyACM1", 700ms, true, "cancelled", "/dev/ttyACM1",
       2s, 1},
      {"re-enumerated finished node", "/dev/ttyACM1", {}, false, "port_permission", "", 1s, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Rig r;
    r.env.events = events();
    sim::Card& card = r.AddCard(testing::UsbCard(), "/dev/ttyACM0", "/dev/ttyACM1");
    const uint64_t boots = card.boots();
    const std::string refused = c.refused;
    r.env.access = [&r, refused, lifts = c.lifts](const std::string& p) -> base::Error {
      if (p != refused) return {};
      if (lifts > esp::Duration::zero() && r.clock.Elapsed() >= lifts) return {};
      return base::OsError("access", p, EACCES);
    };
    r.env.settling = [refused, s = c.settling](const std::string& p) { return s && p == refused; };
    auto [stop, fire] = base::CancelToken::WithCancel();
    std::string caught;
    Runner runner = r.runner();
    runner.Connect = [&r, &caught, fire = fire](const std::string& path, const std::string& mode,
                                                int attempts, LogFn log) {
      auto dev = ConnectSerial(r.env, path, mode, attempts, std::move(log));
      if (dev.ok()) {
        caught = path;
        fire();
      }
      return dev;
    };
    Request req = backup();
    req.BackupDir = root_ + "/" + std::to_string(n++);
    auto err = runner.Restore(base::CancelToken(), req, r.emit(), stop);
    EXPECT_EQ(codeOf(err), c.code) << err.message();
    EXPECT_EQ(caught, c.caught);
    EXPECT_LT(r.clock.Elapsed(), c.atMost);
    EXPECT_EQ(card.boots() - boots, c.captures);
    if (std::string(c.code) == "port_permission") {
      EXPECT_EQ(err.message().rfind("No permission to open " + refused + ".", 0), 0u);
      // The grace period is waited out in full before the refusal counts.
      if (c.settling) {
        EXPECT_GE(r.clock.Elapsed(), 2s);
      }
    }
    // Stopped before identifying, or refused: no session folder either way.
    for (const auto& e : fs::directory_iterator(req.BackupDir)) EXPECT_FALSE(e.is_directory());
  }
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

  // 16 MiB read and 32 MiB spare: one byte less than that is refused before
  // the read (the read itself is in RestoreAtTheBorder.SixteenMegabyteBackup).
  EXPECT_EQ(rig.Find(EventType::kIdentified)->Flash, "16MB");
  EXPECT_EQ(rig.Stages().back(), "backup");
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

INSTANTIATE_TEST_SUITE_P(Modes, WaitingPhase,
                         ::testing::Values(Waiting::kPolling, Waiting::kEvents),
                         [](const ::testing::TestParamInfo<Waiting>& info) {
                           return info.param == Waiting::kEvents ? "Events" : "Polling";
                         });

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
  sim::Card& card = rig.AddCard(testing::UsbCard(4));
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

namespace device {
namespace {

namespace fs = std::filesystem;
using testing::kAreaAt;

std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Restores and backups of a card at the job's own border (testing::FakeCard):
// decisions the simulator's faults never reach, at memory speed.
class RestoreAtTheBorder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-border-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto fw = factory::Extract(dir_ + "/state");
    ASSERT_TRUE(fw.ok()) << fw.error().message();
    firmware_ = *fw;
    runner_.Connect = card_.connector();
    card_.flash_size = 4u << 20;  // enough for the identity area, half the reading
    card_.flash.assign(card_.flash_size, 0x5A);
    auto keys = testing::KeysArea();
    std::copy(keys.begin(), keys.end(), card_.flash.begin() + kAreaAt);
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Error Run(Request req, const base::CancelToken& stop = base::CancelToken(),
                  const std::function<void(const Event&)>& hook = {}) {
    req.Port = "/dev/ttyACM0";
    req.BackupDir = dir_ + "/backups-" + std::to_string(++runs_);
    events_.clear();
    return runner_.Restore(
        base::CancelToken(), req,
        [&](const Event& e) {
          if (hook) hook(e);
          events_.push_back(e);
        },
        stop);
  }
  Request Backup() const {
    Request r;
    r.Command = "backup";
    return r;
  }
  Request FactoryRestore(bool full = false) const {
    Request r;
    r.FirmwareDir = firmware_;
    r.FullBackup = full;
    return r;
  }
  // The one session folder of the last run.
  std::string Session() const {
    const std::string root = dir_ + "/backups-" + std::to_string(runs_);
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.is_directory()) out.push_back(e.path());
    }
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? "" : out[0];
  }
  bool ListedImageIn(const std::string& session) const {
    for (const auto& name : FileNames(session)) {
      if (name.size() >= 15 && name.compare(name.size() - 15, 15, "-full-flash.bin") == 0) {
        return true;
      }
    }
    return false;
  }
  const Event* Find(EventType type) const {
    for (const auto& e : events_) {
      if (e.Type == type) return &e;
    }
    return nullptr;
  }
  bool Logged(const std::string& needle) const {
    for (const auto& e : events_) {
      if (e.Type == EventType::kLog && e.Message.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::string dir_, firmware_;
  int runs_ = 0;
  testing::FakeCard card_;
  testing::ListedEnv env_;
  Runner runner_{env_};
  std::vector<Event> events_;
};

// The backup's own check against the card: until the card's digest of the
// whole flash matches, the image is not offered as a backup.
TEST_F(RestoreAtTheBorder, ABackupIsListedOnlyOnceTheCardConfirmsIt) {
  const std::string right = base::HexLower(firmware::Md5(
      std::string_view(reinterpret_cast<const char*>(card_.flash.data()), card_.flash.size())));
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::function<base::Result<std::string>(uint32_t, uint32_t)> md5;
    const char* message;  // "" when the backup is kept
  } cases[] = {
      {"another digest", [](uint32_t, uint32_t) { return std::string(32, 'f'); },
       "The saved backup does not match the device; try again"},
      {"the cable is pulled",
       [](uint32_t, uint32_t) -> base::Result<std::string> {
         return base::Error::New("flash MD5: the device is gone");
       },
       "Could not check the backup against the device: flash MD5: the device is gone"},
      {"the card stops answering",
       [](uint32_t, uint32_t) -> base::Result<std::string> {
         return base::Error::New("timed out waiting for the chip");
       },
       "Could not check the backup against the device: timed out waiting for the chip"},
      {"upper case", [&](uint32_t, uint32_t) { return upper; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    card_.md5 = [&](uint32_t off, uint32_t size) {
      asked.emplace_back(off, size);
      return c.md5(off, size);
    };
    auto err = Run(Backup());
    EXPECT_EQ(asked, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 4u << 20}}));
    const std::string session = Session();
    const std::string stem = "AI-Velmora-58cf79123456-" +
                             fs::path(session).filename().string().substr(0, 15) +
                             "-full-flash.bin";
    if (*c.message == 0) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(FileNames(session),
                (std::vector<std::string>{stem, stem + ".sha256", "firmware-backup-report.txt",
                                          "firmware-backup.log"}));
      EXPECT_EQ(Find(EventType::kComplete)->File, session + "/" + stem);
      continue;
    }
    EXPECT_EQ(codeOf(err), "backup");
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(ListedImageIn(session));
    EXPECT_EQ(FileNames(session),
              (std::vector<std::string>{stem + ".part", "firmware-backup.log"}));
    EXPECT_EQ(*base::ReadFile(session + "/" + stem + ".part"),
              std::string(card_.flash.begin(), card_.flash.end()));
    EXPECT_EQ(Find(EventType::kComplete), nullptr);
  }
}

// A stop during a backup's read ends it at once (the port is closed under the
// read), leaves no image and no report, and says "cancelled". From the
// "verifying" stage on the backup finishes.
TEST_F(RestoreAtTheBorder, ABackupStopsDuringItsReadButNotOnceChecking) {
  {
    auto [stop, fire] = base::CancelToken::WithCancel();
    card_.on_read = [&, fire = fire](uint32_t, uint32_t size) {
      if (size > 16384) fire();
    };
    auto err = Run(Backup(), stop);
    EXPECT_EQ(codeOf(err), "cancelled");
    EXPECT_EQ(err.message(), "Stopped before anything was written");
    EXPECT_GE(card_.closes.load(), 1);
    for (const auto& [off, size] : card_.reads) EXPECT_LE(size, 16384u);  // never finished
    EXPECT_EQ(FileNames(Session()), std::vector<std::string>{"firmware-backup.log"});
    card_.on_read = nullptr;
  }
  {
    // Taken just before the job announced "verifying": still honoured.
    auto [stop, fire] = base::CancelToken::WithCancel();
    auto err = Run(Backup(), stop, [fire = fire](const Event& e) {
      if (e.Type == EventType::kStage && e.Stage == "verifying") fire();
    });
    EXPECT_EQ(codeOf(err), "cancelled");
    EXPECT_FALSE(ListedImageIn(Session()));
  }
  {
    // During the check itself: too late, the backup is kept.
    auto [stop, fire] = base::CancelToken::WithCancel();
    // The answer itself is the card's true digest; only the first one fires
    // the stop. (The hook stays in place until the job ends: it must not
    // replace itself while it runs.)
    bool fired = false;
    card_.md5 = [&, fire = fire](uint32_t off, uint32_t size) -> base::Result<std::string> {
      if (!fired) {
        fired = true;
        fire();
      }
      return base::HexLower(firmware::Md5(
          std::string_view(reinterpret_cast<const char*>(card_.flash.data()) + off, size)));
    };
    auto err = Run(Backup(), stop);
    card_.md5 = nullptr;
    EXPECT_TRUE(fired);
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(ListedImageIn(Session()));
  }
}

// A restore's reads before writing stop the same way; the card is untouched.
TEST_F(RestoreAtTheBorder, ARestoreStopsDuringItsFullBackupRead) {
  auto [stop, fire] = base::CancelToken::WithCancel();
  card_.flash_size = 8u << 20;
  card_.flash.assign(card_.flash_size, 0x5A);
  card_.on_read = [fire = fire](uint32_t, uint32_t size) {
    if (size == (8u << 20)) fire();
  };
  auto err = Run(FactoryRestore(true), stop);
  EXPECT_EQ(codeOf(err), "cancelled");
  EXPECT_EQ(card_.writes, 0);
  for (const auto& [off, size] : card_.reads) EXPECT_LE(size, 16384u);
  const auto names = FileNames(Session());
  EXPECT_EQ(names, (std::vector<std::string>{"cardid-before.bin", "factory-restore.log",
                                             "partition-table-before.bin"}));
}

TEST_F(RestoreAtTheBorder, ARestoreVerifiesWhatItWrote) {
  card_.flash_size = 8u << 20;
  card_.flash.assign(card_.flash_size, 0xFF);
  card_.md5 = [](uint32_t, uint32_t) { return std::string(32, '0'); };
  auto err = Run(FactoryRestore());
  EXPECT_EQ(codeOf(err), "write");
  EXPECT_EQ(err.message(), "verify failed: verify at 0x0 failed: the flash does not match");
  EXPECT_EQ(card_.writes, 1);
  EXPECT_FALSE(fs::exists(Session() + "/factory-restore-report.txt"));
}

// Size rules: what a read must bring back, what flash a job accepts, how much
// room the backup folder needs, when an identity status can be given.
TEST_F(RestoreAtTheBorder, SizeRules) {
  card_.read_length = 100;
  card_.flash_size = 8u << 20;
  card_.flash.assign(card_.flash_size, 0xFF);
  auto err = Run(FactoryRestore());
  EXPECT_EQ(codeOf(err), "backup");
  EXPECT_EQ(err.message(), "Backup partition-table-before.bin has 100 of 4096 bytes");
  card_.read_length = (8u << 20) - 1;
  err = Run(Backup());
  EXPECT_EQ(codeOf(err), "backup");
  EXPECT_EQ(err.message().substr(0, 18), "Backup AI-Velmora-");
  EXPECT_NE(err.message().find("-full-flash.bin has 8388607 of 8388608 bytes"), std::string::npos)
      << err.message();
  EXPECT_FALSE(ListedImageIn(Session()));
  card_.read_length.reset();

  // The factory set is made for exactly 8 MiB (16 MiB is in the simulator's
  // tests).
  for (uint32_t size : {4u << 20, (8u << 20) - 4096, (8u << 20) + 4096}) {
    card_.flash_size = size;
    err = Run(FactoryRestore());
    EXPECT_EQ(codeOf(err), "flash_size") << size;
    EXPECT_EQ(card_.writes, 0);
  }
  card_.flash_size = 0;
  err = Run(Backup());
  EXPECT_EQ(codeOf(err), "flash_size");
  EXPECT_EQ(err.message(), "Could not detect the flash size");

  // Free space: the restore's full backup needs 32 MiB, a backup its flash
  // size and 32 MiB more; exactly that much is enough.
  card_.flash_size = 8u << 20;
  uint64_t free = 0;
  env_.free_space = [&](const std::string&) -> base::Result<uint64_t> { return free; };
  const uint64_t spare = 32u << 20;
  const struct {
    bool backup;
    uint64_t free;
    const char* code;
  } rooms[] = {
      {false, spare - 1, "disk_space"},
      {false, spare, ""},
      {true, (8u << 20) + spare - 1, "disk_space"},
      {true, (8u << 20) + spare, ""},
  };
  for (const auto& r : rooms) {
    SCOPED_TRACE(r.free);
    free = r.free;
    err = r.backup ? Run(Backup()) : Run(FactoryRestore(true));
    EXPECT_EQ(codeOf(err), r.code) << err.message();
  }
  env_.free_space = nullptr;

  // The identity status of a backup needs the whole area inside the flash.
  for (const auto& [size, status] : std::vector<std::pair<uint32_t, std::string>>{
           {0x359FFF, "bad_length"}, {0x35A000, "keys"}, {2u << 20, "bad_length"}}) {
    card_.flash_size = size;
    card_.flash.assign(8u << 20, 0xFF);
    auto keys = testing::KeysArea();
    std::copy(keys.begin(), keys.end(), card_.flash.begin() + kAreaAt);
    ASSERT_TRUE(Run(Backup()).ok());
    EXPECT_EQ(Find(EventType::kComplete)->CardID, status) << size;
  }
}

TEST_F(RestoreAtTheBorder, SixteenMegabyteBackup) {
  card_.flash_size = 16u << 20;
  card_.flash.assign(card_.flash_size, 0x3C);
  env_.free_space = [](const std::string&) -> base::Result<uint64_t> {
    return base::Error::New("statfs failed");  // an unknown figure never blocks
  };
  ASSERT_TRUE(Run(Backup()).ok());
  EXPECT_EQ(Find(EventType::kIdentified)->Flash, "16MB");
  EXPECT_TRUE(*base::ReadFile(Find(EventType::kComplete)->File) ==
              std::string(card_.flash.begin(), card_.flash.end()));
}

// Session folders are new for every run: a folder of the same name (a second
// run within the same second) fails the run with "backup".
TEST_F(RestoreAtTheBorder, ASessionFolderIsNeverReused) {
  const std::string root = dir_ + "/backups-" + std::to_string(runs_ + 1);
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 3; ++t) {  // the run identifies the card within 3 s
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    fs::create_directories(root + "/" + stamp + "-58cf79123456-firmware-backup");
  }
  auto err = Run(Backup());
  EXPECT_EQ(codeOf(err), "backup");
  EXPECT_NE(err.message().find(": file exists"), std::string::npos) << err.message();
  EXPECT_EQ(card_.closes.load(), 1);
}

// What a backup reports of a card's protection (it reads every card).
TEST_F(RestoreAtTheBorder, ABackupReportsTheSecurityItFound) {
  const struct {
    SecurityState state;
    const char* error;
    const char* line;
    bool warned;
  } cases[] = {
      {{false, false}, "", "security=secure_boot=disabled, flash_encryption=disabled", false},
      {{true, false}, "", "security=secure_boot=enabled, flash_encryption=disabled", false},
      {{false, true}, "", "security=secure_boot=disabled, flash_encryption=enabled", true},
      {{true, true}, "", "security=secure_boot=enabled, flash_encryption=enabled", true},
      {{}, "read register failed", "security=unknown (read register failed)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    card_.security = c.state;
    card_.security_error = c.error;
    ASSERT_TRUE(Run(Backup()).ok());
    const auto report = Lines(*base::ReadFile(Session() + "/firmware-backup-report.txt"));
    ASSERT_EQ(report.size(), 13u);
    EXPECT_EQ(report[6], c.line);
    EXPECT_EQ(Logged("Flash Encryption is enabled; the backup holds encrypted data"), c.warned);
  }
}

// The factory files on disk are checked against the carried table: a
// changed byte or a cut file ends the restore before a card is looked for.
TEST_F(RestoreAtTheBorder, DamagedFactoryFilesAreRefused) {
  card_.flash_size = 8u << 20;
  for (const auto& seg : factory::Segments()) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(seg.Name + (cut ? " cut" : " changed"));
      const std::string path = firmware_ + "/" + seg.Name;
      const std::string good = *base::ReadFile(path);
      std::string bad = good;
      if (cut) {
        bad.pop_back();
      } else {
        bad[bad.size() / 2] ^= 0x01;
      }
      ASSERT_TRUE(base::WriteFileAtomic(path, bad, 0644).ok());
      auto err = Run(FactoryRestore());
      ASSERT_TRUE(base::WriteFileAtomic(path, good, 0644).ok());
      EXPECT_EQ(codeOf(err), "firmware");
      EXPECT_EQ(err.message(), "Factory firmware failed its check: " + seg.Name);
      EXPECT_EQ(card_.writes, 0);
      EXPECT_EQ(Find(EventType::kStage)->Stage, "preparing");
      EXPECT_EQ(events_.back().Type, EventType::kLog);  // never got to "connecting"
    }
  }
}

TEST_F(RestoreAtTheBorder, OnlyAnESP32C3) {
  card_.flash_size = 8u << 20;
  for (const char* chip : {"ESP32-S3", "ESP32-C6"}) {
    card_.chip = chip;
    auto err = Run(FactoryRestore());
    EXPECT_EQ(codeOf(err), "wrong_chip");
    EXPECT_EQ(err.message(), std::string("Detected ") + chip + "; AI Velmora uses ESP32-C3");
    err = Run(Backup());
    EXPECT_EQ(codeOf(err), "wrong_chip");
  }
  EXPECT_EQ(card_.writes, 0);
  EXPECT_TRUE(card_.reads.empty());
}

TEST_F(RestoreAtTheBorder, UnconfirmedSecurityStopsARestore) {
  card_.flash_size = 8u << 20;
  card_.security_error = "read register failed";
  auto err = Run(FactoryRestore());
  EXPECT_EQ(codeOf(err), "secure");
  EXPECT_EQ(err.message(), "Could not confirm the security settings: read register failed");
  EXPECT_EQ(card_.writes, 0);
}

// The simulated cable pulled while the backup is being checked: the image
// read before stays unlisted.
TEST(BackupUnplugged, DuringVerifyingLeavesNoListedImage) {
  testing::Rig rig;
  sim::Card& card = rig.AddCard(testing::UsbCard(4));
  char tmpl[] = "/tmp/zedad-unplug-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Request req;
  req.Command = "backup";
  req.BackupDir = dir;
  auto err = rig.runner().Restore(
      base::CancelToken(), req,
      [&](const Event& e) {
        rig.events.push_back(e);
        if (e.Type == EventType::kStage && e.Stage == "verifying") rig.hub.Detach(card);
      },
      base::CancelToken());
  EXPECT_EQ(codeOf(err), "backup");
  EXPECT_EQ(err.message().rfind("Could not check the backup against the device: ", 0), 0u)
      << err.message();
  std::string session;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory()) session = e.path();
  }
  ASSERT_FALSE(session.empty());
  const auto names = FileNames(session);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(names[0].size() - 20), "-full-flash.bin.part");
  EXPECT_EQ(names[1], "firmware-backup.log");
  EXPECT_EQ(rig.Find(EventType::kComplete), nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace device
