/*
 * Tests the job manager in two ways. A gated fake runner emits scripted events and then blocks,
 * and real device runners run over simulated or fake cards. GatedRunner holds a job at a chosen
 * stage to probe the busy, Reset and Cancel rules. HookedRunner calls Cancel just before or just
 * after the manager applies a chosen event, which pins down the boundary where a job stops being
 * stoppable. WaitIdle polls Active, so snapshots are read only after the job's thread has recorded
 * its final state.
 */
#include "flasher/flasher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "device/listed_env.h"
#include "device/test_support.h"
#include "factory/factory.h"
#include "firmware/digest.h"

namespace flasher {
namespace {

using namespace std::chrono_literals;

// A runner whose jobs send the events a test gives them, then wait at a gate
// until the test opens it (or the stop token / time limit fires).
class GatedRunner final : public Runner {
 public:
  // events are emitted in order before the gate, and result is returned once Open is called. With
  // honour_stop false the job ignores both tokens and waits for Open, as a job past its last
  // checkpoint would.
  std::vector<device::Event> events;
  base::Error result;
  bool honour_stop = true;

  base::Error Flash(const base::CancelToken& ctx, const device::Request& req,
                    const device::Emit& emit) override {
    // Recorded so a test can check what the manager passed, or that the runner was never reached,
    // in which case Image stays empty.
    last_request = req;
    // The manager gives flash jobs no stop token, so play receives a default-constructed one.
    return play(ctx, emit, base::CancelToken());
  }
  base::Error Restore(const base::CancelToken& ctx, const device::Request& req,
                      const device::Emit& emit, const base::CancelToken& stop) override {
    last_request = req;
    return play(ctx, emit, stop);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns only after play has emitted every event, which the manager applies synchronously. The
  // snapshot therefore already reflects them.
  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  device::Request last_request;

 private:
  base::Error play(const base::CancelToken& ctx, const device::Emit& emit,
                   const base::CancelToken& stop) {
    // Events go out before started_ is set, so WaitStarted returning means all of them reached the
    // manager.
    for (const auto& e : events) emit(e);
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    // The tokens are polled on a 1 ms wait because nothing notifies cv_ when they fire.
    while (!open_) {
      if (honour_stop && (stop.Fired() || ctx.Fired())) {
        // Coded "cancelled" so runRestore takes its cancelled branch instead of finish.
        return device::coded("cancelled", "Stopped before anything was written");
      }
      cv_.wait_for(lock, 1ms);
    }
    return result;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool started_ = false;
};

// fail, finish and the cancelled branch clear Active in the same locked step that writes the final
// fields, so a snapshot after this loop is complete.
void WaitIdle(Manager& m) {
  while (m.Active()) std::this_thread::sleep_for(1ms);
}

device::Event Stage(const char* s) {
  device::Event e;
  e.Type = device::EventType::kStage;
  e.Stage = s;
  return e;
}

// With everything at its default, the JSON keeps only active, stage, percent, logs and the two
// times, which format as year 1.
TEST(Manager, FreshSnapshotIsIdleWithAnEmptyLogList) {
  GatedRunner r;
  Manager m(r);
  State s = m.Snapshot();
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Stage, "idle");
  EXPECT_EQ(base::EncodeCompact(ToJson(s)),
            R"({"active":false,"stage":"idle","percent":0,"logs":[],)"
            R"("startedAt":"0001-01-01T00:00:00Z","endedAt":"0001-01-01T00:00:00Z"})");
}

// Holds a backup at the gate to check three things: the request has Command "backup" and an empty
// Port, rejected starts leave the running state untouched, and Reset does nothing meanwhile.
TEST(Manager, OneJobAtATimeAndCancelRules) {
  GatedRunner r;
  r.events = {Stage("waiting")};
  Manager m(r);
  // The fields are FirmwareDir, BackupDir, FullBackup and Backup, so this is a non-full backup
  // into /tmp/b.
  ASSERT_TRUE(m.StartRestore(RestoreJob{"", "/tmp/b", false, true}).ok());
  r.WaitStarted();
  EXPECT_EQ(r.last_request.Command, "backup");
  EXPECT_TRUE(r.last_request.Port.empty());
  const State before = m.Snapshot();
  EXPECT_EQ(m.Start(Job{}).message(), "busy");
  EXPECT_EQ(m.StartRestore(RestoreJob{}).message(), "busy");
  EXPECT_EQ(m.Snapshot().Kind, "backup");
  EXPECT_EQ(m.Snapshot().Stage, before.Stage);
  m.Reset();  // ignored while running
  EXPECT_TRUE(m.Snapshot().Active);

  // GatedRunner honours the stop, so the job returns the "cancelled" code and ends without
  // ErrorCode or Error.
  EXPECT_TRUE(m.Cancel());
  EXPECT_TRUE(m.Cancel());  // harmless twice
  WaitIdle(m);
  State s = m.Snapshot();
  EXPECT_EQ(s.Stage, "cancelled");
  EXPECT_FALSE(s.Cancelling);
  EXPECT_TRUE(s.ErrorCode.empty());
  EXPECT_TRUE(s.Error.empty());
  // EndedAt was stamped, so it no longer formats as the zero time starting with "0001".
  EXPECT_NE(base::FormatRFC3339(s.EndedAt).rfind("0001", 0), 0u);

  m.Reset();
  s = m.Snapshot();
  EXPECT_EQ(s.Stage, "idle");
  EXPECT_TRUE(s.Kind.empty());
}

// honour_stop is false so the job keeps waiting after the refused Cancel. This shows a refusal
// leaves the job to end as "done" with Percent 100.
TEST(Manager, RestoreCannotBeStoppedWhileWriting) {
  GatedRunner r;
  r.events = {Stage("writing")};
  r.honour_stop = false;
  Manager m(r);
  ASSERT_TRUE(m.StartRestore(RestoreJob{"/f", "/b", false, false}).ok());
  r.WaitStarted();
  EXPECT_FALSE(m.Cancel());
  EXPECT_FALSE(m.Snapshot().Cancelling);
  r.Open();
  WaitIdle(m);
  EXPECT_EQ(m.Snapshot().Stage, "done");
  EXPECT_EQ(m.Snapshot().Percent, 100);
  EXPECT_FALSE(m.Cancel());  // nothing runs
}

// Held at the gate, the restore stays Active, so finish cannot overwrite the fields these direct
// event calls set.
TEST(Manager, EventsBecomeState) {
  GatedRunner r;
  Manager m(r);
  // Drive the handler directly on a running restore's state.
  r.events = {};
  ASSERT_TRUE(m.StartRestore(RestoreJob{}).ok());
  r.WaitStarted();
  device::Event hint;
  hint.Type = device::EventType::kHint;
  hint.Code = "replug";
  hint.Port = "/dev/ttyACM3";
  m.event(hint);
  EXPECT_EQ(m.Snapshot().Hint, "replug");
  EXPECT_EQ(m.Snapshot().Port, "/dev/ttyACM3");
  m.event(Stage("connecting"));
  EXPECT_TRUE(m.Snapshot().Hint.empty());
  device::Event p;
  p.Type = device::EventType::kProgress;
  p.Percent = 42;
  m.event(p);
  // The "backup" stage resets the 42 from the progress event to 0.
  m.event(Stage("backup"));
  EXPECT_EQ(m.Snapshot().Percent, 0);
  device::Event cid;
  cid.Type = device::EventType::kCardID;
  cid.Status = "unknown";
  cid.Overwrite = true;
  m.event(cid);
  EXPECT_FALSE(m.Snapshot().CardIDOverwritten);
  cid.Status = "keys";
  m.event(cid);
  EXPECT_TRUE(m.Snapshot().CardIDOverwritten);
  for (int i = 1; i <= 450; ++i) {
    device::Event l;
    l.Type = device::EventType::kLog;
    l.Message = "line " + std::to_string(i);
    m.event(l);
  }
  State s = m.Snapshot();
  ASSERT_EQ(s.Logs.size(), 350u);
  EXPECT_EQ(s.Logs.front(), "line 101");
  EXPECT_EQ(s.Logs.back(), "line 450");
  device::Event done;
  done.Type = device::EventType::kComplete;
  done.Session = "/b/s";
  done.Restarted = true;
  m.event(done);
  EXPECT_EQ(m.Snapshot().Session, "/b/s");
  EXPECT_EQ(m.Snapshot().CardID, "keys");  // an empty value keeps it
  EXPECT_TRUE(m.Snapshot().Active);        // complete does not end the job
  // A plain error has no device code, so it becomes "other". Logs survives because fail does not
  // touch it.
  r.result = base::Error::New("internal error: boom\nstack");
  r.Open();
  WaitIdle(m);
  s = m.Snapshot();
  EXPECT_EQ(s.Stage, "failed");
  EXPECT_EQ(s.ErrorCode, "other");
  EXPECT_EQ(s.Logs.size(), 350u);  // kept for the pages
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/zedad-flasher-XXXXXX";
    // mkdtemp fills in the XXXXXX to make a fresh directory, and the destructor removes it with
    // its contents.
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Each failed check in Verify maps to its own code before any device work. The same manager is
// reused because each job has finished before the next Start.
TEST(Manager, PreCheckFailuresNeverConnect) {
  TempDir dir;
  GatedRunner r;
  Manager m(r);
  const std::string img = device::testing::Image(0x20000);
  const std::string path = dir.path + "/fw.bin";
  std::ofstream(path, std::ios::binary) << img;
  std::string other = img;
  // The changed byte makes the image report another chip, as the expected "image_chip" shows. Its
  // own hash is passed, so only the chip check fails.
  other[12] = 2;
  const std::string other_path = dir.path + "/other.bin";
  std::ofstream(other_path, std::ios::binary) << other;
  struct Case {
    std::string image, sha, code;
  } cases[] = {{path, std::string(64, '0'), "checksum"},
               {other_path, firmware::Sha256Hex(other), "image_chip"},
               {dir.path + "/missing.bin", "", "image"}};
  for (const auto& c : cases) {
    Job job;
    job.Image = c.image;
    job.SHA256 = c.sha;
    ASSERT_TRUE(m.Start(job).ok());
    WaitIdle(m);
    State s = m.Snapshot();
    EXPECT_EQ(s.Stage, "failed");
    EXPECT_EQ(s.ErrorCode, c.code) << c.image;
    EXPECT_TRUE(s.Logs.empty());
  }
  // Only the runner writes last_request, so an empty Image shows no case got past Verify.
  EXPECT_TRUE(r.last_request.Image.empty());  // the runner was never called
}

// The whole road: manager → device runner → simulated card.
TEST(Manager, InstallsThroughTheDeviceRunner) {
  // The image written to fw.bin is later compared against the start of the simulated card's flash.
  TempDir dir;
  device::testing::Rig rig;
  sim::Card& card = rig.AddCard(device::testing::UsbCard());
  DeviceRunner runner(rig.runner());
  Manager m(runner);
  const std::string img = device::testing::Image(0x60000);
  const std::string path = dir.path + "/fw.bin";
  std::ofstream(path, std::ios::binary) << img;
  // Aggregate order is Slug, Port, Image, SHA256, Size, Baud, BackupDir and ExpectMAC. ExpectMAC
  // is left empty.
  Job job{
      "demo-play", "/dev/ttyACM0", path, firmware::Sha256Hex(img), static_cast<int64_t>(img.size()),
      460800,      dir.path,       ""};
  ASSERT_TRUE(m.Start(job).ok());
  // Refused at once, whatever stage the job has reached, because Kind is "flash".
  EXPECT_FALSE(m.Cancel());  // a flash job cannot be stopped
  WaitIdle(m);
  State s = m.Snapshot();
  EXPECT_EQ(s.Stage, "done") << s.Error;
  EXPECT_EQ(s.Slug, "demo-play");
  EXPECT_EQ(s.MAC, device::testing::kCardMAC);
  EXPECT_EQ(s.Flash, "8MB");
  EXPECT_TRUE(s.Restarted);
  EXPECT_FALSE(s.Logs.empty());
  // The card's flash holds bytes as uint8_t, so each char is compared after converting it to
  // unsigned.
  EXPECT_TRUE(std::equal(img.begin(), img.end(), card.flash().begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
}

// Whether a stop is taken depends on the job's stage: a restore until it
// writes, a backup until it checks what it read, a flash job never.
TEST(Manager, StopsAreTakenOnlyWhereTheJobStillStops) {
  // Each case gets a fresh runner and manager held at its stage. Taken stops end through the
  // honoured stop token as "cancelled", and refused ones are released with Open and end "done".
  const struct {
    const char* kind;
    const char* stage;
    bool taken;
  } cases[] = {
      {"restore", "preparing", true},  {"restore", "waiting", true},
      {"restore", "connecting", true}, {"restore", "checking", true},
      {"restore", "backup", true},     {"restore", "writing", false},
      {"restore", "verifying", false}, {"restore", "cardid", false},
      {"restore", "resetting", false}, {"backup", "preparing", true},
      {"backup", "waiting", true},     {"backup", "connecting", true},
      {"backup", "checking", true},    {"backup", "backup", true},
      {"backup", "verifying", false},  {"backup", "resetting", false},
      {"flash", "connecting", false},  {"flash", "writing", false},
  };
  TempDir dir;
  const std::string img = device::testing::Image(0x20000);
  Job flash;
  flash.Image = dir.path + "/fw.bin";
  flash.SHA256 = firmware::Sha256Hex(img);
  std::ofstream(flash.Image, std::ios::binary) << img;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.stage);
    GatedRunner r;
    r.events = {Stage(c.stage)};
    Manager m(r);
    const std::string kind = c.kind;
    // The flash case goes through Start, so the real file and its hash are written above for
    // Verify to pass and the job to reach the runner.
    ASSERT_TRUE((kind == "flash" ? m.Start(flash)
                                 : m.StartRestore(RestoreJob{"", "", false, kind == "backup"}))
                    .ok());
    r.WaitStarted();
    EXPECT_EQ(m.Cancel(), c.taken);
    EXPECT_EQ(m.Snapshot().Cancelling, c.taken);
    if (!c.taken) r.Open();  // a job that took the stop ends by itself
    WaitIdle(m);
    const State s = m.Snapshot();
    EXPECT_EQ(s.Stage, c.taken ? "cancelled" : "done");
    EXPECT_FALSE(s.Cancelling);
  }
}

// Whatever way a job ends, a stop that was asked for is no longer pending.
TEST(Manager, TheStopFlagClearsWhenTheJobEnds) {
  // Runs once ending in success and once in a coded backup failure. Either way Cancelling must end
  // false and no "cancelling" key may reach the JSON.
  for (const bool fails : {false, true}) {
    GatedRunner r;
    r.events = {Stage("backup")};
    r.honour_stop = false;
    // Coded "backup", not "cancelled", so finish records "failed" rather than the cancelled
    // branch.
    if (fails) r.result = device::coded("backup", "The saved backup does not match the device");
    Manager m(r);
    ASSERT_TRUE(m.StartRestore(RestoreJob{"", "", false, true}).ok());
    r.WaitStarted();
    ASSERT_TRUE(m.Cancel());
    EXPECT_TRUE(m.Snapshot().Cancelling);
    r.Open();
    WaitIdle(m);
    const State s = m.Snapshot();
    EXPECT_EQ(s.Stage, fails ? "failed" : "done");
    EXPECT_FALSE(s.Cancelling);
    EXPECT_EQ(base::EncodeCompact(ToJson(s)).find("cancelling"), std::string::npos);
  }
}

// No card before the deadline: the pages get the code they have advice for.
TEST(Manager, NoCardIsNotFound) {
  TempDir dir;
  // Extract's result is passed as the FirmwareDir of the restore.
  auto fw = factory::Extract(dir.path + "/state");
  ASSERT_TRUE(fw.ok()) << fw.error().message();
  for (const bool backup : {true, false}) {
    device::testing::Rig rig;  // an empty hub on a virtual clock
    device::Runner dr = rig.runner();
    // The timeout is what the error message reports as "within 2 s".
    dr.WaitTimeout = 2s;
    DeviceRunner runner(dr);
    Manager m(runner);
    ASSERT_TRUE(m.StartRestore(RestoreJob{*fw, dir.path + "/backups", false, backup}).ok());
    WaitIdle(m);
    const State s = m.Snapshot();
    EXPECT_EQ(s.Stage, "failed");
    EXPECT_EQ(s.ErrorCode, "not_found");
    EXPECT_EQ(s.Error,
              "No device was caught within 2 s. Close any serial monitor, then hold BOOT while "
              "plugging in USB.");
    // The hint emitted while waiting survives into the failed state, since fail does not clear
    // Hint.
    EXPECT_EQ(s.Hint, "replug");
  }
}

// The device runner over a fake card on a port of its own, with a hook that
// runs before or after the manager sees each event: the two sides of the
// moment a job stops being stoppable.
class HookedRunner final : public Runner {
 public:
  explicit HookedRunner(device::Runner r) : r_(std::move(r)) {}
  std::function<void(const device::Event&)> before, after;

  base::Error Flash(const base::CancelToken& ctx, const device::Request& req,
                    const device::Emit& emit) override {
    return r_.Flash(ctx, req, wrap(emit));
  }
  base::Error Restore(const base::CancelToken& ctx, const device::Request& req,
                      const device::Emit& emit, const base::CancelToken& stop) override {
    // The manager sends restore requests without a Port, so the fake card's port is filled in
    // here.
    device::Request given = req;
    given.Port = "/dev/ttyACM0";
    return r_.Restore(ctx, given, wrap(emit), stop);
  }

 private:
  device::Emit wrap(const device::Emit& emit) {
    // before runs ahead of the manager's handler and after follows it. A Cancel in before still
    // sees the previous stage, and one in after sees the new stage.
    return [this, emit](const device::Event& e) {
      if (before) before(e);
      emit(e);
      if (after) after(e);
    };
  }
  device::Runner r_;
};

class StopAtTheEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fw = factory::Extract(dir_.path + "/state");
    ASSERT_TRUE(fw.ok()) << fw.error().message();
    firmware_ = *fw;
    device::Runner dr(env_);
    // Routing connections to card_ lets tests read its write, read and close counters.
    dr.Connect = card_.connector();
    runner_ = std::make_unique<HookedRunner>(dr);
    manager_ = std::make_unique<Manager>(*runner_);
  }
  // Runs a job to its end, calling Cancel where `at` says; returns what
  // Cancel answered.
  bool RunAndCancel(bool backup, const std::function<bool(const device::Event&)>& at, bool after) {
    // asked makes Cancel run only at the first matching event, even if later events match too.
    bool answered = false, asked = false;
    auto hook = [&](const device::Event& e) {
      if (!asked && at(e)) {
        asked = true;
        answered = manager_->Cancel();
      }
    };
    (after ? runner_->after : runner_->before) = hook;
    // A backup folder per run: two runs within a second share a session name.
    const std::string folder = dir_.path + "/backups-" + std::to_string(++runs_);
    EXPECT_TRUE(manager_->StartRestore(RestoreJob{firmware_, folder, false, backup}).ok());
    WaitIdle(*manager_);
    // The hook captures asked and answered by reference, so it is cleared before they go out of
    // scope.
    runner_->before = runner_->after = nullptr;
    EXPECT_TRUE(asked);
    return answered;
  }
  static std::function<bool(const device::Event&)> AtStage(const char* stage) {
    return [stage](const device::Event& e) {
      return e.Type == device::EventType::kStage && e.Stage == stage;
    };
  }

  TempDir dir_;
  std::string firmware_;
  int runs_ = 0;
  device::testing::FakeCard card_;
  device::testing::ListedEnv env_;
  std::unique_ptr<HookedRunner> runner_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(StopAtTheEdge, ARestoreStopsOnlyBeforeItWrites) {
  // Just before the job's "writing" reaches the manager: taken, and kept.
  EXPECT_TRUE(RunAndCancel(false, AtStage("writing"), false));
  State s = manager_->Snapshot();
  EXPECT_EQ(s.Stage, "cancelled") << s.Error;
  EXPECT_FALSE(s.Cancelling);
  EXPECT_EQ(card_.writes, 0);
  // Just after: refused, and the restore ends as it should.
  manager_->Reset();
  // In after, the stage is already "writing", so Cancel is refused and the restore writes once and
  // ends "done".
  EXPECT_FALSE(RunAndCancel(false, AtStage("writing"), true));
  s = manager_->Snapshot();
  EXPECT_EQ(s.Stage, "done") << s.Error;
  EXPECT_FALSE(s.Cancelling);
  EXPECT_EQ(card_.writes, 1);
}

TEST_F(StopAtTheEdge, ABackupStopsUntilItChecksWhatItRead) {
  // 4 MiB of 0x11 gives a read large enough to stop midway. on_read calls Cancel only for reads
  // over 16384 bytes.
  card_.flash_size = 4u << 20;
  card_.flash.assign(card_.flash_size, 0x11);
  // During the read: the read ends at once.
  card_.on_read = [this](uint32_t, uint32_t size) {
    if (size > 16384) EXPECT_TRUE(manager_->Cancel());
  };
  EXPECT_TRUE(manager_->StartRestore(RestoreJob{"", dir_.path + "/b1", false, true}).ok());
  WaitIdle(*manager_);
  card_.on_read = nullptr;
  State s = manager_->Snapshot();
  EXPECT_EQ(s.Stage, "cancelled") << s.Error;
  EXPECT_FALSE(s.Cancelling);
  // File stays empty because nothing was saved, and closes shows the port was closed after the
  // stop.
  EXPECT_TRUE(s.File.empty());
  EXPECT_GE(card_.closes.load(), 1);

  manager_->Reset();
  // Before "verifying" lands, the stage is still one Cancel accepts, so the backup ends
  // "cancelled".
  EXPECT_TRUE(RunAndCancel(true, AtStage("verifying"), false));
  s = manager_->Snapshot();
  EXPECT_EQ(s.Stage, "cancelled");
  EXPECT_FALSE(s.Cancelling);

  manager_->Reset();
  // After "verifying" lands, Cancel is refused, and the backup finishes with File naming what it
  // saved.
  EXPECT_FALSE(RunAndCancel(true, AtStage("verifying"), true));
  s = manager_->Snapshot();
  EXPECT_EQ(s.Stage, "done") << s.Error;
  EXPECT_FALSE(s.Cancelling);
  EXPECT_FALSE(s.File.empty());
}

}  // namespace
}  // namespace flasher
