/*
 * Tests the backup listing, deletion, restore and file-flash starts on the CoreTest fixture. Each
 * test writes session folders and files under a backups folder set in SetUp, then calls the Core
 * methods and checks the error codes, the order of the listing and the request the fake runner
 * receives. A job that starts is awaited through runner_ and flash_ before the test goes on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "core/core.h"
#include "core/core_fixture.h"
#include "firmware/digest.h"
#include "firmware/test_images.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testing_support::CoreTest;
using testing_support::Split;
namespace fs = std::filesystem;

// The MAC part of the session names below; a listed backup takes its MAC from the folder name, so
// restore requests expect this value.
constexpr char kMac[] = "a0b1c2d3e4f5";
// A small application image: the job's image checks pass it.
const std::string& Image() {
  static const std::string image = firmware::testing::App({64});
  return image;
}
const std::string& ImageSHA256() {
  // Hashed once; the restore and flash tests compare the request's SHA256 with this, since the
  // files they write hold exactly Image().
  static const std::string sha = firmware::Sha256Hex(Image());
  return sha;
}

class BackupsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The backup folder lies under the library path; the tests rely on nothing being there until
    // Put or a test creates it.
    backups_ = lib_.path() + "/backups";
    ASSERT_TRUE(core_->SetBackupDir(backups_).ok());
  }
  // Writes `content` to backups/session/name, creating the session folder.
  std::string Put(const std::string& session, const std::string& name, const std::string& content) {
    const std::string dir = backups_ + "/" + session;
    // Several files can go into one session folder; creating a folder that already exists does
    // nothing.
    fs::create_directories(dir);
    const std::string path = dir + "/" + name;
    // Binary mode keeps image bytes as given; empty content leaves a zero-byte file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::vector<std::string> ListedNames() {
    auto [list, err] = Split(core_->ListBackups());
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<std::string> names;
    // Session and file name together, since several sessions hold files of the same name.
    for (const Backup& b : list) names.push_back(b.Session + "/" + b.Name);
    return names;
  }
  std::string backups_;
};

// A missing backup folder (ENOENT) is an empty listing, not an error.
TEST_F(BackupsTest, NoBackupFolderListsNothing) {
  auto [list, err] = Split(core_->ListBackups());
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(list.empty());
}

TEST_F(BackupsTest, BackupFolderThatCannotBeReadIsBackupDirError) {
  fs::create_directories(lib_.path());
  // A regular file at the folder's path makes opendir fail with an errno other than ENOENT, so the
  // listing reports backup_dir.
  std::ofstream(backups_) << "a file where the folder should be";
  auto [list, err] = Split(core_->ListBackups());
  EXPECT_EQ(Code(err), "backup_dir");
  EXPECT_TRUE(list.empty());
  // Delete and restore both look the path up through findBackup, so they pass on the listing's
  // error instead of not_found, and the file stays.
  EXPECT_EQ(Code(core_->DeleteBackup(backups_ + "/x")), "backup_dir");
  EXPECT_EQ(Code(core_->StartRestoreBackup(backups_ + "/x", "/dev/ttyACM0")), "backup_dir");
  EXPECT_TRUE(fs::is_regular_file(backups_));
}

TEST_F(BackupsTest, ListsOnlyRecognisedImagesOfSessionFolders) {
  // Only names ending in -full-flash.bin, or exactly full-flash-before-restore.bin, count; the
  // .sha256 file, the report and the log are skipped.
  Put("20261201-101500-a0b1c2d3e4f5", "a0b1c2d3e4f5-full-flash.bin", "image");
  Put("20261201-101500-a0b1c2d3e4f5", "a0b1c2d3e4f5-full-flash.bin.sha256", "x");
  Put("20261201-101500-a0b1c2d3e4f5", "report.json", "{}");
  Put("20261201-101500-a0b1c2d3e4f5", "flash.log", "log");
  Put("20261202-080000-a0b1c2d3e4f5-firmware-backup", "a0b1c2d3e4f5-full-flash.bin", "image2");
  Put("20261203-080000-a0b1c2d3e4f5", "full-flash-before-restore.bin", "before");
  // This name only contains the suffix somewhere inside it, so imageKind gives it no kind.
  Put("20261203-080000-a0b1c2d3e4f5", "cardid-full-flash.bin.txt", "not an image");
  // Not sessions: upper-case MAC, a suffix of another kind, a plain file.
  Put("20261204-080000-A0B1C2D3E4F5", "a-full-flash.bin", "image");
  // After the MAC the pattern allows only a -firmware-backup tail, so -restore fails; misc has no
  // time stamp at all.
  Put("20261204-080000-a0b1c2d3e4f5-restore", "a-full-flash.bin", "image");
  Put("misc", "a-full-flash.bin", "image");
  // Matches the pattern, but lstat shows a regular file rather than a folder, so it is skipped.
  std::ofstream(backups_ + "/20261205-080000-a0b1c2d3e4f5") << "a file, not a folder";
  // A zero-byte image and a linked image are not listed.
  Put("20261206-080000-a0b1c2d3e4f5", "empty-full-flash.bin", "");
  // lstat does not follow this link, so it is no regular file; the empty image fails the zero-size
  // check.
  fs::create_symlink(backups_ + "/20261201-101500-a0b1c2d3e4f5/a0b1c2d3e4f5-full-flash.bin",
                     backups_ + "/20261206-080000-a0b1c2d3e4f5/link-full-flash.bin");
  // A link to a folder that looks like a session is not a session folder.
  fs::create_directory_symlink(backups_ + "/20261201-101500-a0b1c2d3e4f5",
                               backups_ + "/20261207-080000-a0b1c2d3e4f5");

  // Sorted by session time, newest first: 3 December, then 2 December, then 1 December; the
  // 20261206 folder and the 20261207 link give no entries.
  EXPECT_EQ(ListedNames(),
            (std::vector<std::string>{
                "20261203-080000-a0b1c2d3e4f5/full-flash-before-restore.bin",
                "20261202-080000-a0b1c2d3e4f5-firmware-backup/a0b1c2d3e4f5-full-flash.bin",
                "20261201-101500-a0b1c2d3e4f5/a0b1c2d3e4f5-full-flash.bin"}));

  auto [list, err] = Split(core_->ListBackups());
  ASSERT_EQ(list.size(), 3u);
  const Backup& restore = list[0];
  EXPECT_EQ(restore.Kind, "restore");
  // The MAC is the folder name's second group, not anything read from the file.
  EXPECT_EQ(restore.MAC, kMac);
  // Size is the file's byte count: the content before has 6 bytes.
  EXPECT_EQ(restore.Size, 6);
  EXPECT_EQ(restore.Path, backups_ + "/20261203-080000-a0b1c2d3e4f5/full-flash-before-restore.bin");
  EXPECT_EQ(list[2].Kind, "backup");

  // The time stamp is local time.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 3;
  tm.tm_hour = 8;
  tm.tm_isdst = -1;
  // mktime with tm_isdst set to -1 mirrors sessionTime, so the expected seconds follow the local
  // zone and its daylight rule.
  EXPECT_EQ(restore.Time.unix_seconds, static_cast<int64_t>(std::mktime(&tm)));

  base::Json j = ToJson(restore);
  std::vector<std::string> keys;
  // The expected keys are not alphabetical, so this also checks that the JSON keeps the order
  // ToJson inserts them in.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "name", "session", "mac", "size", "time", "kind"}));
  EXPECT_EQ(j["time"], syncer::FormatLocalTime(restore.Time));
}

TEST_F(BackupsTest, SameSecondKeepsFolderOrderAndBadStampsAreZeroTime) {
  // These three share one second; stable_sort keeps their folder-name order, so aaaa comes before
  // aaaa-firmware-backup and bbbb, although bbbb was written first.
  Put("20261201-101500-bbbbbbbbbbbb", "b-full-flash.bin", "b");
  Put("20261201-101500-aaaaaaaaaaaa", "a-full-flash.bin", "a");
  Put("20261201-101500-aaaaaaaaaaaa-firmware-backup", "c-full-flash.bin", "c");
  Put("20260231-101500-cccccccccccc", "d-full-flash.bin", "d");  // no 31 February
  Put("20261301-101500-dddddddddddd", "e-full-flash.bin", "e");  // no month 13
  Put("20260101-000000-eeeeeeeeeeee", "f-full-flash.bin", "f");
  // A zero time sorts below every real one, so the two bad stamps come last, in folder order:
  // 20260231 before 20261301.
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{
                               "20261201-101500-aaaaaaaaaaaa/a-full-flash.bin",
                               "20261201-101500-aaaaaaaaaaaa-firmware-backup/c-full-flash.bin",
                               "20261201-101500-bbbbbbbbbbbb/b-full-flash.bin",
                               "20260101-000000-eeeeeeeeeeee/f-full-flash.bin",
                               "20260231-101500-cccccccccccc/d-full-flash.bin",
                               "20261301-101500-dddddddddddd/e-full-flash.bin"}));
  auto [list, err] = Split(core_->ListBackups());
  EXPECT_TRUE(list[4].Time.IsZero());
  EXPECT_TRUE(list[5].Time.IsZero());
  // A zero time is formatted as year 1 at midnight UTC.
  EXPECT_EQ(ToJson(list[4])["time"], "0001-01-01T00:00:00Z");
}

TEST_F(BackupsTest, DeleteRemovesOnlyTheImageAndItsChecksum) {
  const std::string session = "20261201-101500-a0b1c2d3e4f5";
  const std::string image = Put(session, "a0b1c2d3e4f5-full-flash.bin", "image");
  Put(session, "a0b1c2d3e4f5-full-flash.bin.sha256", "x");
  const std::string report = Put(session, "report.json", "{}");
  // Named like a backup but outside any session folder, so no listing finds it.
  const std::string outside = lib_.path() + "/elsewhere-full-flash.bin";
  std::ofstream(outside) << "keep";

  // Refused with nothing removed: a path outside the backup folder, a file of
  // the session that is not an image, a path that only resembles an image.
  for (const std::string& path :
       {outside, report, backups_ + "/../elsewhere-full-flash.bin",
        backups_ + "/" + session + "/a0b1c2d3e4f5-full-flash.bin.sha256", std::string()}) {
    // Each path is cleaned and compared with the listed paths: the ../ path leaves the backup
    // folder, the .sha256 file has no image kind, and the empty path matches nothing listed.
    base::Error err = core_->DeleteBackup(path);
    EXPECT_EQ(Code(err), "not_found") << path;
    EXPECT_EQ(err.message(), "backup not found");
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(report));
  EXPECT_TRUE(fs::exists(image));

  // A path that cleans to the listed one names it.
  base::Error err = core_->DeleteBackup(backups_ + "//" + session + "/./../" + session +
                                  "/a0b1c2d3e4f5-full-flash.bin");
  // CleanPath drops the doubled slash, the . and the .. segment, so the path above equals the
  // listed one and the delete goes ahead.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(image + ".sha256"));
  EXPECT_TRUE(fs::exists(report));
  // The emptied session folder is left in place; only the two files go.
  EXPECT_TRUE(fs::is_directory(backups_ + "/" + session));
  // A second delete finds nothing, since a fresh listing no longer contains the image.
  EXPECT_EQ(Code(core_->DeleteBackup(image)), "not_found");
}

TEST_F(BackupsTest, RestoreBackupChecksTheChecksumFile) {
  struct Case {
    const char* name;
    std::optional<std::string> sha256_file;  // none: no .sha256 file
    std::string want_code;                   // empty: the job starts
  };
  // Only the text before the first space, CR or LF is compared, after lower-casing; a leading
  // space or an empty file makes that text empty, so it never matches.
  const Case cases[] = {
      {"no checksum file", std::nullopt, ""},
      {"lower case with name", ImageSHA256() + "  image.bin\n", ""},
      {"upper case",
       [] {
         std::string s = ImageSHA256();
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s + "\n";
       }(),
       ""},
      {"line break right after", ImageSHA256() + "\r\n", ""},
      {"empty file", std::string(), "checksum"},
      {"another hash", std::string(64, '0') + "\n", "checksum"},
      {"leading space", " " + ImageSHA256(), "checksum"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own session second, 10 to 16; earlier folders stay listed, but each image
    // has its own path.
    const std::string session = "20261201-1015" + std::to_string(10 + n++) + "-a0b1c2d3e4f5";
    const std::string image = Put(session, "a0b1c2d3e4f5-full-flash.bin", Image());
    if (c.sha256_file) Put(session, "a0b1c2d3e4f5-full-flash.bin.sha256", *c.sha256_file);
    base::Error err = core_->StartRestoreBackup(image, "/dev/ttyACM0");
    EXPECT_EQ(err.code(), c.want_code) << err.message();
    if (!c.want_code.empty()) {
      EXPECT_EQ(err.message(), "the backup no longer matches its .sha256 file");
      // A checksum mismatch returns before startFileJob, so no job is active.
      EXPECT_FALSE(flash_->Active());
      continue;
    }
    // The request shows what startFileJob filled in from the listed backup.
    runner_.WaitStarted();
    device::Request req = runner_.last();
    EXPECT_EQ(req.Image, image);
    EXPECT_EQ(req.SHA256, ImageSHA256());
    EXPECT_EQ(req.Size, static_cast<int64_t>(Image().size()));
    EXPECT_EQ(req.Port, "/dev/ttyACM0");
    EXPECT_EQ(req.Baud, 460800);
    // A restore passes the MAC parsed from the session folder name; a picked file passes an empty
    // one.
    EXPECT_EQ(req.ExpectMAC, kMac);
    EXPECT_EQ(req.BackupDir, backups_);
    // startFileJob sets no slug, so the snapshot names no library entry.
    EXPECT_EQ(flash_->Snapshot().Slug, "");
    // A second start while the job runs is refused.
    EXPECT_EQ(Code(core_->StartRestoreBackup(image, "/dev/ttyACM0")), "busy");
    // After runner_.Open the loop polls Active until the job has ended, and Reset prepares the
    // runner for the next case.
    runner_.Open();
    while (flash_->Active()) std::this_thread::sleep_for(1ms);
    runner_.Reset();
  }
}

TEST_F(BackupsTest, RestoreBackupRefusalsInOrder) {
  const std::string image = Put("20261201-101500-a0b1c2d3e4f5", "x-full-flash.bin", "abc");
  // The lookup comes before the port check: a path that is not listed fails as not_found even with
  // no port.
  EXPECT_EQ(Code(core_->StartRestoreBackup(lib_.path() + "/x-full-flash.bin", "")), "not_found");
  // Only a listed backup reaches the port check.
  base::Error no_port = core_->StartRestoreBackup(image, "");
  EXPECT_EQ(Code(no_port), "port");
  EXPECT_EQ(no_port.message(), "choose a serial port");
  EXPECT_FALSE(flash_->Active());
}

// A picked file is read only when it is a regular file that fits the flash:
// special files, pipes and huge files are refused at once, never read.
TEST_F(BackupsTest, FlashFileRefusesWhatIsNoImageBeforeReadingIt) {
  const std::string pipe = lib_.path() + "/pipe.bin";
  fs::create_directories(lib_.path());
  // A named pipe: the non-blocking open returns at once and fstat shows no regular file, so
  // nothing waits for a writer.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = lib_.path() + "/huge.bin";
  { std::ofstream(huge) << ""; }
  // One byte over 0x800000, while exact below is accepted, so the size limit lies between the two.
  fs::resize_file(huge, 0x800000 + 1);
  const std::string exact = lib_.path() + "/exact.bin";
  { std::ofstream(exact) << ""; }
  fs::resize_file(exact, 0x800000);
  struct Case {
    std::string path, message;
  } cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {pipe, pipe + ": not a regular file"},
      {lib_.path(), lib_.path() + ": not a regular file"},
      {huge, "Firmware is larger than the 8 MB AI Velmora flash"},
  };
  // /dev/zero and the pipe open but are not regular files, the library folder is a directory, and
  // huge fails the size check before any byte is read; all report image.
  for (const Case& c : cases) {
    base::Error err = core_->StartFlashFile(c.path, "/dev/ttyACM0");
    EXPECT_EQ(Code(err), "image") << c.path;
    EXPECT_EQ(err.message(), c.message);
  }
  EXPECT_FALSE(flash_->Active());
  // Exactly the flash's size is still handed to the job (whose image checks
  // decide the rest).
  ASSERT_TRUE(core_->StartFlashFile(exact, "/dev/ttyACM0").ok());
  while (flash_->Active()) std::this_thread::sleep_for(1ms);
  // The zero-filled file passes the size check, but the job's own image checks fail it, again with
  // code image.
  EXPECT_EQ(flash_->Snapshot().ErrorCode, "image") << flash_->Snapshot().Error;
}

TEST_F(BackupsTest, FlashFileHashesTheChosenFile) {
  base::Error no_path = core_->StartFlashFile("", "/dev/ttyACM0");
  EXPECT_EQ(Code(no_path), "image");
  EXPECT_EQ(no_path.message(), "choose a firmware file");
  const std::string file = lib_.path() + "/play.bin";
  std::ofstream(file, std::ios::binary) << Image();
  base::Error no_port = core_->StartFlashFile(file, "");
  EXPECT_EQ(Code(no_port), "port");
  EXPECT_EQ(no_port.message(), "choose a serial port");
  // A missing file fails at open and a folder at the regular-file check; both report image.
  EXPECT_EQ(Code(core_->StartFlashFile(lib_.path() + "/missing.bin", "/dev/ttyACM0")), "image");
  EXPECT_EQ(Code(core_->StartFlashFile(lib_.path(), "/dev/ttyACM0")), "image");
  // The system would open the file named before the NUL: another file.
  EXPECT_EQ(Code(core_->StartFlashFile(file + std::string("\0.x", 3), "/dev/ttyACM0")), "image");
  // The embedded NUL is refused before open, so none of the calls above started a job.
  EXPECT_FALSE(flash_->Active());

  ASSERT_TRUE(core_->StartFlashFile(file, "/dev/ttyACM0").ok());
  runner_.WaitStarted();
  device::Request req = runner_.last();
  EXPECT_EQ(req.Image, file);
  EXPECT_EQ(req.SHA256, ImageSHA256());
  EXPECT_EQ(req.Size, static_cast<int64_t>(Image().size()));
  // A picked file carries no expected MAC.
  EXPECT_EQ(req.ExpectMAC, "");
  EXPECT_EQ(req.Baud, 460800);
  // A second start while the first job runs is refused.
  EXPECT_EQ(Code(core_->StartFlashFile(file, "/dev/ttyACM0")), "busy");
}

TEST_F(BackupsTest, BatchNeedsALibraryAndAnIdleSyncManager) {
  // With no library folder the batch is refused with target.
  base::Error no_lib = core_->StartBatch({"a"});
  EXPECT_EQ(Code(no_lib), "target");
  EXPECT_EQ(no_lib.message(), "no library folder");
  Synced();
  auto index = core_->Index();
  ASSERT_TRUE(index.ok());
  std::vector<std::string> slugs;
  for (const auto& play : index->index->Vezev) slugs.push_back(play.Slug);
  // Every slug of the index goes into one batch; a second start while it runs is refused as busy.
  ASSERT_TRUE(core_->StartBatch(slugs).ok());
  EXPECT_EQ(Code(core_->StartBatch(slugs)), "busy");
  sync_->Wait();
  // Total counts the slugs handed in.
  EXPECT_EQ(sync_->Batch().Total, static_cast<int64_t>(slugs.size()));
}

}  // namespace
}  // namespace core
