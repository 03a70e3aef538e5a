#include "core/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/os_error.h"
#include "core/core_fixture.h"

namespace core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::CoreTest;
using testing_support::Split;
using testing_support::GatedRunner;
using testing_support::TempDir;

TEST(Error, CodeIsTheCoreCodeOrOther) {
  base::Error cause = base::Error::New("permission", "open /x: denied");
  base::Error coded = fail("backup_dir", cause);
  EXPECT_EQ(Code(coded), "backup_dir");
  EXPECT_EQ(coded.message(), "open /x: denied");
  EXPECT_TRUE(coded.Is(cause));
  // A lower layer's own code does not leak out as the core's code.
  EXPECT_EQ(Code(fail("", cause)), "other");
}

TEST(CleanFolder, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"rel/dir", std::nullopt},
      {" ./x", std::nullopt},
      {"/a/b/", "/a/b"},
      {"  /a//b/./c/../d  ", "/a/b/d"},
      {"/", "/"},
      {"/a/..", "/"},
      {std::string("/tmp/q\0/etc", 11), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFolder(c.in), c.out) << "in: " << c.in;
}

TEST_F(CoreTest, WithoutALibraryIndexFailsAndInfoIsUnconfigured) {
  auto idx = core_->Index();
  ASSERT_FALSE(idx.ok());
  EXPECT_TRUE(idx.error().Is(base::kErrNotExist));
  LibraryInfo info = core_->LibraryInfo();
  EXPECT_FALSE(info.Configured);
  EXPECT_FALSE(info.HasIndex);
  EXPECT_EQ(info.DefaultDir, settings::DefaultLibraryDir());
  if (!info.DefaultDir.empty()) {
    EXPECT_GT(info.Free, 0u);
  }
  base::Json j = ToJson(info);
  EXPECT_FALSE(j.contains("syncedAt"));
  EXPECT_EQ(j["configured"], false);
  EXPECT_FALSE(core_->HasLibraryData());
  EXPECT_EQ(Code(core_->StartSync()), "no_library");
}

TEST_F(CoreTest, IndexIsCachedEncodedAndDroppedOnInvalidate) {
  Synced();
  auto a = core_->Index();
  auto b = core_->Index();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->index.get(), b->index.get());
  EXPECT_EQ(a->json.get(), b->json.get());
  auto disk = library::Library{lib()}.LoadIndex();
  ASSERT_TRUE(disk.ok());
  // Encoded as every reply is: markup escaped, one line feed at the end.
  EXPECT_EQ(*a->json, base::EncodeReply(library::ToJson(*disk)));
  EXPECT_EQ(*a->index, *disk);

  std::vector<int> calls;
  core_->OnIndexChange([&] { calls.push_back(1); });
  core_->OnIndexChange([&] { calls.push_back(2); });
  core_->Invalidate();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  auto c = core_->Index();
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->index.get(), a->index.get());
  EXPECT_EQ(*c->json, *a->json);

  // The sync manager's index writes reach the core through its hook.
  ASSERT_TRUE(core_->StartSync().ok());
  sync_->Wait();
  EXPECT_GE(calls.size(), 4u);
  EXPECT_NE(core_->Index()->index.get(), c->index.get());

  LibraryInfo info = core_->LibraryInfo();
  EXPECT_TRUE(info.Configured);
  EXPECT_TRUE(info.HasIndex);
  EXPECT_TRUE(info.Complete);
  EXPECT_EQ(info.Vezev, 6);
  EXPECT_EQ(info.Ready, 0);
  EXPECT_FALSE(info.SyncedAt.IsZero());
  EXPECT_TRUE(ToJson(info).contains("syncedAt"));
  EXPECT_TRUE(core_->HasLibraryData());
}

TEST_F(CoreTest, ALibraryFolderChangedBehindTheCoreIsNoticed) {
  Synced();
  ASSERT_TRUE(core_->Index().ok());
  TempDir other;
  ASSERT_TRUE(store_->Update([&](settings::Settings& s) { s.LibraryDir = other.path(); }).ok());
  EXPECT_FALSE(core_->Index().ok());
}

TEST_F(CoreTest, PlayLookupAndURL) {
  Synced();
  auto idx = core_->Index();
  ASSERT_TRUE(idx.ok());
  const library::Play& first = idx->index->Vezev.front();
  auto play = core_->Play(first.Slug);
  ASSERT_TRUE(play.ok());
  EXPECT_EQ(play->ID, first.ID);
  auto url = core_->PlayURL(first.Slug);
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, site_->Origin() + "/vezev/" + std::to_string(first.ID) + "/");
  EXPECT_EQ(core_->Play("../etc").error().message(), "invalid play");
  EXPECT_EQ(core_->Play("no-such-play").error().message(), "play not found");
  EXPECT_EQ(core_->PlayURL("no-such-play").error().message(), "play not found");
}

TEST_F(CoreTest, FlashRefusalsComeInOrder) {
  Synced();
  const std::string slug = "play-0";
  EXPECT_EQ(Code(core_->StartFlash("nope", "/dev/ttyACM0")), "not_found");
  base::Error e = core_->StartFlash(slug, "");
  EXPECT_EQ(Code(e), "not_ready");  // before the port is looked at
  EXPECT_EQ(e.message(), "firmware not downloaded");
  Fetched(slug);
  EXPECT_EQ(Code(core_->StartFlash(slug, "")), "port");
  // A firmware file that changed size is no longer ready.
  std::string image = library::Library{lib()}.FirmwarePath(slug);
  auto bytes = base::ReadFile(image);
  ASSERT_TRUE(bytes.ok());
  ASSERT_TRUE(base::WriteFileAtomic(image, *bytes + "x").ok());
  EXPECT_FALSE(core_->FirmwareReady(slug));
  EXPECT_EQ(Code(core_->StartFlash(slug, "/dev/ttyACM0")), "not_ready");
  ASSERT_TRUE(base::WriteFileAtomic(image, *bytes).ok());

  ASSERT_TRUE(core_->StartFlash(slug, "/dev/ttyACM0").ok());
  runner_.WaitStarted();
  device::Request req = runner_.last();
  EXPECT_EQ(req.Port, "/dev/ttyACM0");
  EXPECT_EQ(req.Image, image);
  EXPECT_EQ(req.Size, static_cast<int64_t>(bytes->size()));
  EXPECT_EQ(req.Baud, kFlashBaud);
  EXPECT_EQ(req.BackupDir, store_->Get().Backups());
  EXPECT_TRUE(req.ExpectMAC.empty());
}

TEST_F(CoreTest, AFlashIsRefusedWhileTheLibraryMoves) {
  Synced();
  Fetched("play-0");
  // The move's last step (switching the settings) waits at a gate, so the
  // move is seen running.
  std::mutex mu;
  std::condition_variable cv;
  bool saving = false, release = false;
  const std::string to = lib_.path() + "/moved";
  ASSERT_FALSE(sync_->Move(lib(), to, [&]() -> base::Error {
    std::unique_lock lock(mu);
    saving = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  }));
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return saving; });
  }
  base::Error err = core_->StartFlash("play-0", "/dev/ttyACM0");
  EXPECT_EQ(Code(err), "busy");
  EXPECT_EQ(err.message(), "library is being moved");
  EXPECT_FALSE(flash_->Active());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  sync_->Wait();
  EXPECT_EQ(sync_->Snapshot().Phase, "done");
}

TEST_F(CoreTest, ADeviceJobBlocksSyncLibraryBackupFolderAndOtherJobs) {
  Synced();
  Fetched("play-1");
  ASSERT_TRUE(core_->StartFlash("play-1", "/dev/ttyACM0").ok());
  runner_.WaitStarted();

  base::Error e = core_->StartSync();
  EXPECT_EQ(Code(e), "busy");
  EXPECT_EQ(e.message(), "flashing in progress");
  e = core_->SetLibrary(lib_.path() + "/other", "");
  EXPECT_EQ(Code(e), "busy");
  EXPECT_EQ(e.message(), "another task is running");
  e = core_->SetBackupDir(lib_.path() + "/b");
  EXPECT_EQ(Code(e), "busy");
  EXPECT_EQ(e.message(), "a device job is running");
  e = core_->StartBackup();
  EXPECT_EQ(Code(e), "busy");
  EXPECT_EQ(e.message(), "busy");
  EXPECT_EQ(Code(core_->StartFlash("play-1", "/dev/ttyACM0")), "busy");
  // A flash cannot be stopped from here.
  EXPECT_EQ(Code(core_->CancelRestore()), "not_cancellable");
  // Firmware fetches are not held back by a device job.
  EXPECT_TRUE(core_->FetchFirmware("play-2").ok());
  sync_->Wait();
  EXPECT_TRUE(core_->FirmwareReady("play-2"));
}

TEST_F(CoreTest, ASyncDoesNotHoldBackAFlashButABatchHoldsBackASync) {
  Synced();
  Fetched("play-0");
  site_->SetLatency(100ms);
  ASSERT_TRUE(core_->StartSync().ok());
  ASSERT_TRUE(sync_->Running());
  ASSERT_TRUE(core_->StartFlash("play-0", "/dev/ttyACM0").ok());
  EXPECT_EQ(Code(core_->SetLibrary(lib_.path() + "/x", "")), "busy");
  sync_->Cancel();
  sync_->Wait();
  runner_.Open();
  while (flash_->Active()) std::this_thread::sleep_for(1ms);

  ASSERT_FALSE(sync_->StartBatch(lib(), {"play-3", "play-4"}));
  base::Error e = core_->StartSync();
  EXPECT_EQ(Code(e), "busy");
  EXPECT_TRUE(e.Is(syncer::kErrBusy));
  sync_->CancelBatch();
}

TEST_F(CoreTest, FetchOfAPlayWithoutFirmwareIsNoFirmware) {
  auto cat = site::Generate(Options(6));
  cat.plays[2].hasFirmware = false;
  TearDown();
  core_.reset();
  Build(cat);
  Synced();
  EXPECT_EQ(Code(core_->FetchFirmware(cat.plays[2].slug)), "no_firmware");
  EXPECT_EQ(Code(core_->FetchFirmware("no-such-play")), "play not found");
}

TEST_F(CoreTest, SetLibraryPathsAndModes) {
  EXPECT_EQ(Code(core_->SetLibrary("relative/lib", "")), "path");
  EXPECT_EQ(Code(core_->SetLibrary("   ", "move")), "path");
  // Without library data a move only switches.
  ASSERT_TRUE(core_->SetLibrary(lib() + "/", "move").ok());
  EXPECT_EQ(store_->Get().LibraryDir, lib());
  EXPECT_TRUE(fs::is_directory(lib()));
  Synced();
  int calls = 0;
  core_->OnIndexChange([&] { calls++; });
  // Moving onto itself re-creates and stores it again.
  ASSERT_TRUE(core_->SetLibrary(lib(), "move").ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store_->Get().LibraryDir, lib());
  EXPECT_TRUE(library::Library{lib()}.HasIndex());

  // A move into a non-empty folder is refused as not_empty.
  std::string full = lib_.path() + "/full";
  ASSERT_TRUE(base::MkdirAll(full, 0755).ok());
  ASSERT_TRUE(base::WriteFileAtomic(full + "/x", "x").ok());
  EXPECT_EQ(Code(core_->SetLibrary(full, "move")), "not_empty");

  // A real move takes the library along and switches the settings.
  std::string moved = lib_.path() + "/moved";
  ASSERT_TRUE(core_->SetLibrary(moved, "move").ok());
  sync_->Wait();
  EXPECT_EQ(sync_->Snapshot().Phase, "done") << sync_->Snapshot().Error;
  EXPECT_EQ(store_->Get().LibraryDir, moved);
  EXPECT_TRUE(library::Library{moved}.HasIndex());
  EXPECT_TRUE(core_->Index().ok());

  // Any other mode switches and leaves the old folder alone.
  std::string fresh = lib_.path() + "/fresh";
  ASSERT_TRUE(core_->SetLibrary(fresh, "switch").ok());
  EXPECT_EQ(store_->Get().LibraryDir, fresh);
  EXPECT_TRUE(library::Library{moved}.HasIndex());
  EXPECT_FALSE(core_->HasLibraryData());
}

TEST_F(CoreTest, SetBackupDirAndLanguage) {
  EXPECT_EQ(Code(core_->SetBackupDir("backups")), "path");
  std::string mine = lib_.path() + "/backups";
  ASSERT_TRUE(core_->SetBackupDir(" " + mine + "/ ").ok());
  EXPECT_EQ(store_->Get().BackupDir, mine);
  EXPECT_FALSE(fs::exists(mine));  // not created here
  std::string def = settings::DefaultBackupDir();
  if (!def.empty()) {
    ASSERT_TRUE(core_->SetBackupDir(def + "/").ok());
    EXPECT_EQ(store_->Get().BackupDir, "");
  }
  EXPECT_TRUE(core_->SetLanguage("zh").ok());
  EXPECT_EQ(store_->Get().Language, "zh");
  base::Error e = core_->SetLanguage("fr");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(Code(e), "other");
  EXPECT_EQ(store_->Get().Language, "zh");
}

TEST_F(CoreTest, RestoreAndBackupStarts) {
  std::string backups = lib_.path() + "/deep/backups";
  ASSERT_TRUE(core_->SetBackupDir(backups).ok());
  EXPECT_EQ(Code(core_->CancelRestore()), "not_cancellable");
  auto [none, err] = Split(core_->RevealPath("restore-session", ""));
  EXPECT_EQ(err.message(), "no restore backup yet");

  const std::string saved = core_->StateDir();
  {
    Core::Parts parts = Parts();
    parts.StateDir.clear();
    parts.Sync = nullptr;  // the sync manager keeps calling the main core
    EXPECT_EQ(Code(Core::New(parts)->StartRestore(false)), "firmware");
  }

  ASSERT_TRUE(core_->StartRestore(true).ok());
  runner_.WaitStarted();
  device::Request req = runner_.last();
  EXPECT_EQ(req.FirmwareDir.rfind(saved + "/factory-firmware", 0), 0u) << req.FirmwareDir;
  EXPECT_TRUE(fs::is_directory(req.FirmwareDir));
  EXPECT_EQ(req.BackupDir, backups);
  EXPECT_TRUE(req.FullBackup);
  EXPECT_NE(req.Command, "backup");
  EXPECT_TRUE(fs::is_directory(backups));
  EXPECT_EQ(Code(core_->StartBackup()), "busy");
  EXPECT_TRUE(core_->CancelRestore().ok());
  while (flash_->Active()) std::this_thread::sleep_for(1ms);

  ASSERT_TRUE(core_->StartBackup().ok());
  while (flash_->Active() && runner_.last().Command != "backup") std::this_thread::sleep_for(1ms);
  req = runner_.last();
  EXPECT_EQ(req.Command, "backup");
  EXPECT_TRUE(req.FirmwareDir.empty());
  EXPECT_FALSE(req.FullBackup);
}

TEST_F(CoreTest, BackupFolderThatCannotBeCreated) {
  std::string blocker = lib_.path() + "/file";
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "x").ok());
  ASSERT_TRUE(core_->SetBackupDir(blocker + "/sub").ok());
  EXPECT_EQ(Code(core_->StartBackup()), "backup_dir");
  EXPECT_EQ(Code(core_->StartRestore(false)), "backup_dir");
  auto [path, err] = Split(core_->RevealPath("backup", ""));
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find(blocker), std::string::npos) << err.message();
}

TEST_F(CoreTest, RevealPathTargets) {
  auto [p0, e0] = Split(core_->RevealPath("library", ""));
  EXPECT_EQ(e0.message(), "no library");
  auto [p1, e1] = Split(core_->RevealPath("play", "play-0"));
  EXPECT_EQ(e1.message(), "no library");
  ASSERT_TRUE(core_->SetLibrary(lib(), "").ok());
  auto [p2, e2] = Split(core_->RevealPath("play", "../../etc"));
  EXPECT_EQ(e2.message(), "invalid play");
  EXPECT_TRUE(p2.empty());
  auto [p3, e3] = Split(core_->RevealPath("play", "play-0"));
  EXPECT_TRUE(e3.ok());
  EXPECT_EQ(p3, lib() + "/vezev/play-0");
  auto [p4, e4] = Split(core_->RevealPath("anything", ""));
  EXPECT_TRUE(e4.ok());
  EXPECT_EQ(p4, lib());
  std::string backups = lib_.path() + "/b";
  ASSERT_TRUE(core_->SetBackupDir(backups).ok());
  auto [p5, e5] = Split(core_->RevealPath("backup", ""));
  EXPECT_TRUE(e5.ok());
  EXPECT_EQ(p5, backups);
  EXPECT_TRUE(fs::is_directory(backups));
}

TEST_F(CoreTest, UpdateCheckRunsInTheBackgroundOnlyWithAnIndex) {
  core_->CheckUpdatesInBackground();  // no index: nothing happens
  EXPECT_TRUE(sync_->Update().CheckedAt.IsZero());
  Synced();
  core_->CheckUpdatesInBackground();
  for (int i = 0; i < 2000 && sync_->Update().CheckedAt.IsZero(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  syncer::UpdateInfo u = sync_->Update();
  EXPECT_FALSE(u.CheckedAt.IsZero());
  EXPECT_FALSE(u.Available);
  EXPECT_EQ(u.Error, "");
  EXPECT_GE(core_->ReadyVersion(), 0);
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// A library move and a flash asked at the same moment: exactly one starts.
// The flash is held inside its "may this start?" step (reading the play's
// meta.json, here a named pipe the test writes when it chooses) while the
// move is asked; the move must wait for the flash's decision instead of
// deciding on a state about to change.
TEST_F(CoreTest, AMoveAndAFlashAskedTogetherStartExactlyOne) {
  Synced();
  Fetched("play-0");
  const std::string meta = library::Library{lib()}.MetaPath("play-0");
  auto content = base::ReadFile(meta);
  ASSERT_TRUE(content.ok());
  ASSERT_EQ(::unlink(meta.c_str()), 0);
  ASSERT_EQ(::mkfifo(meta.c_str(), 0600), 0);

  auto flash = std::async(std::launch::async,
                          [&] { return core_->StartFlash("play-0", "/dev/ttyACM0"); });
  // Opening the pipe for writing returns once the flash has it open for
  // reading: the flash is now between its checks and its start.
  int fd = ::open(meta.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  auto move = std::async(std::launch::async,
                         [&] { return core_->SetLibrary(lib_.path() + "/moved", "move"); });
  // Give a move that does not wait its chance to start first.
  move.wait_for(500ms);
  ASSERT_EQ(::write(fd, content->data(), content->size()),
            static_cast<ssize_t>(content->size()));
  ::close(fd);

  base::Error flash_err = flash.get();
  base::Error move_err = move.get();
  EXPECT_TRUE(flash_err.ok()) << flash_err.message();
  EXPECT_EQ(Code(move_err), "busy") << move_err.message();
  EXPECT_FALSE(sync_->Running());
  // The pipe goes; the play's record comes back as a file.
  if (::unlink(meta.c_str()) == 0) ASSERT_TRUE(base::WriteFileAtomic(meta, *content).ok());
  runner_.Open();
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// A check that hangs on the network is not waited for: asking again while
// it runs returns at once and starts no second check.
TEST_F(CoreTest, AnUpdateCheckAskedWhileOneRunsReturnsAtOnce) {
  Synced();
  site::Fault endless;
  endless.path = "/api/vezev";
  endless.kind = site::Fault::kEndless;
  endless.times = -1;
  site_->AddFault(endless);
  site_->ClearRequests();
  core_->CheckUpdatesInBackground();
  while (site_->Requests().empty()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sync_->Update().Checking);

  auto again = std::async(std::launch::async, [&] { core_->CheckUpdatesInBackground(); });
  // Bounded only so that a regression fails instead of hanging the suite;
  // the check itself would hold a waiting caller for 30 seconds.
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(site_->Requests().size(), 1u);
  // The core's end stops the stalled check instead of waiting it out.
  core_.reset();
  site_->ClearFaults();
}

}  // namespace
}  // namespace core
