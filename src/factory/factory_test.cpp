/*
 * Tests for the factory firmware set: the carried segment table and its layout against the
 * identity area and the 8 MiB bound, the per-file size-then-digest check, verification of whole
 * sets, and extraction into a temporary folder, including repairing damaged files and cleaning up
 * after a failed rename. The carried images are also opened with the firmware parsers to confirm
 * their headers, lengths and partition table. A generator test, built only when
 * ZEDAD_FACTORY_IMPORTED is undefined, regenerates the set and compares it byte for byte with what
 * is carried.
 */
#include "factory/factory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/files.h"
#include "firmware/digest.h"
#include "firmware/firmware.h"
#include "firmware/recovery.h"

namespace factory {
namespace {

namespace fs = std::filesystem;

// Looks up a carried file by its segment name under the "firmware/" prefix. An absent file gives
// an empty view, so the size assertions that follow fail instead of dereferencing null.
std::string_view Carried(const std::string& name) {
  const embed::File* f = embed::Find(CarriedFiles(), "firmware/" + name);
  return f ? f->data : std::string_view();
}

TEST(Segments, TheSetInRestoreOrder) {
  std::span<const Segment> set = Segments();
  ASSERT_EQ(set.size(), 4u);
  const struct {
    int64_t offset;
    const char* name;
    int64_t size;
  } want[] = {
      {0x0, "bootloader.bin", 22496},
      {0x8000, "partition-table.bin", 3072},
      {0x10000, "quenda_card.bin", 2665312},
      {0x3FA000, "imgava.bin", 1048576},
  };
  // The loop indexes want[] by set's index, which is only sound because the count was asserted as
  // 4 above.
  for (size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set[i].Offset, want[i].offset);
    EXPECT_EQ(set[i].Name, want[i].name);
    EXPECT_EQ(set[i].Size, want[i].size);
    EXPECT_EQ(set[i].SHA256.size(), 64u);
    // Together with the length check this requires exactly 64 lower-case hexadecimal characters,
    // which check() compares case-sensitively.
    EXPECT_EQ(set[i].SHA256.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(set[i].End(), want[i].offset + want[i].size);
  }
  EXPECT_EQ(kFirmwareName, "AI-Velmora-Factory-Default-v1.1.2");
}

struct LayoutCase {
  const char* name;
  int64_t offset;
  int64_t size;
  const char* error;  // "" when it passes
};

TEST(CheckLayout, IdentityAreaAndFlashBounds) {
  // Boundary cases against the exclusive end: 0x350000 + 0x6000 = 0x356000 touches the identity
  // start and passes, while 0x6001 reaches one byte in. 0x359FFF + 1 covers the area's last byte.
  // 0x7FF000 + 0x1000 = 0x800000 ends exactly at the flash size and passes; one more byte fails.
  const LayoutCase cases[] = {
      {"ends exactly at the identity area", 0x350000, 0x6000, ""},
      {"one byte into the identity area", 0x350000, 0x6001,
       "x.bin overlaps the cardid identity area"},
      {"starts right after the identity area", 0x35A000, 0x1000, ""},
      {"starts on its last byte", 0x359FFF, 0x1, "x.bin overlaps the cardid identity area"},
      {"covers it", 0x0, 0x800000, "x.bin overlaps the cardid identity area"},
      {"ends at 8 MiB", 0x7FF000, 0x1000, ""},
      {"past 8 MiB", 0x7FF000, 0x1001, "x.bin does not fit in 8 MB flash"},
      {"negative offset", -0x1000, 0x1000, "x.bin does not fit in 8 MB flash"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty digest is never consulted because CheckLayout looks only at offsets and sizes.
    const Segment seg{c.offset, "x.bin", c.size, ""};
    base::Error err = CheckLayout(std::span<const Segment>(&seg, 1));
    EXPECT_EQ(err.message(), c.error);
  }
  EXPECT_TRUE(CheckLayout(Segments()).ok());
}

TEST(CheckLayout, FirstFailureInOrderWins) {
  // b.bin ends at 0x801000, past the flash, and c.bin sits on the identity area; only b.bin is
  // reported because segments are checked in order and the first failure is returned.
  const std::vector<Segment> set = {
      {0x0, "a.bin", 0x1000, ""},
      {0x7FF000, "b.bin", 0x2000, ""},
      {0x356000, "c.bin", 0x1000, ""},
  };
  EXPECT_EQ(CheckLayout(set).message(), "b.bin does not fit in 8 MB flash");
}

TEST(Check, SizeThenDigest) {
  // The 4 in the size field is what lets a 3-byte input fail on size before its digest is
  // computed.
  const Segment seg{0x0, "x.bin", 4, firmware::Sha256Hex("abcd")};
  EXPECT_TRUE(check(seg, "abcd").ok());

  base::Error err = check(seg, "abc");
  EXPECT_TRUE(err.Is(ErrFactoryIntegrity));
  EXPECT_EQ(err.message(), "factory firmware failed its integrity check: x.bin is 3 bytes, want 4");

  err = check(seg, "abce");
  EXPECT_TRUE(err.Is(ErrFactoryIntegrity));
  EXPECT_EQ(err.message(), "factory firmware failed its integrity check: x.bin SHA-256 mismatch");

  // A digest differing only in case still fails, because the comparison is exact.
  Segment upper = seg;
  for (char& c : upper.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check(upper, "abcd").Is(ErrFactoryIntegrity));
}

TEST(Verify, TheCarriedSetIsIntact) {
  base::Error err = Verify();
  EXPECT_TRUE(err.ok()) << err.message();
}

TEST(Verify, MissingDamagedAndMisplaced) {
  const std::vector<Segment> set = {
      {0x0, "a.bin", 3, firmware::Sha256Hex("aaa")},
      {0x1000, "b.bin", 3, firmware::Sha256Hex("bbb")},
  };
  const std::vector<embed::File> files = {{"firmware/a.bin", "aaa"}, {"firmware/b.bin", "bbb"}};
  EXPECT_TRUE(verifySet(set, files).ok());

  // The second file lacks the "firmware/" prefix, so the lookup treats b.bin as missing even
  // though its bytes are right.
  base::Error err = verifySet(set, std::vector<embed::File>{files[0], {"b.bin", "bbb"}});
  EXPECT_TRUE(err.Is(ErrFactoryIntegrity));
  EXPECT_EQ(err.message(), "factory firmware failed its integrity check: b.bin missing");

  err = verifySet(set, std::vector<embed::File>{{"firmware/a.bin", "aab"}, files[1]});
  EXPECT_EQ(err.message(), "factory firmware failed its integrity check: a.bin SHA-256 mismatch");

  std::vector<Segment> misplaced = set;
  // The layout is checked before any file, and its error is not wrapped in ErrFactoryIntegrity, so
  // callers can tell a bad table from damaged bytes.
  misplaced[1].Offset = 0x356000;
  err = verifySet(misplaced, files);
  EXPECT_FALSE(err.Is(ErrFactoryIntegrity));
  EXPECT_EQ(err.message(), "b.bin overlaps the cardid identity area");
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place; each test gets a fresh folder that TearDown removes.
    char tmpl[] = "/tmp/zedad-factory-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

struct timespec MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Sets both access and modification time to 1000000000 seconds, so a later Extract can be seen to
// have left a file alone (mtime unchanged) or replaced it (mtime new).
void SetOldMTime(const std::string& path) {
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(ExtractTest, WritesTheSetAndRepairsOnlyWhatIsDamaged) {
  // The parent's own parents do not exist yet, so this also checks that Extract creates them.
  const std::string parent = dir_ + "/state/factory-firmware";
  base::Result<std::string> folder = Extract(parent);
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(*folder, parent + "/AI-Velmora-Factory-Default-v1.1.2");
  for (const Segment& s : Segments()) {
    const std::string path = *folder + "/" + s.Name;
    base::Result<std::string> bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes.ok()) << path;
    EXPECT_EQ(*bytes, Carried(s.Name));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    SetOldMTime(path);
  }
  // Nothing but the set: no temporary file is left behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(*folder)) {
    ++entries;
    EXPECT_NE(e.path().filename().string().find(".bin"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  EXPECT_EQ(entries, Segments().size());
  struct stat dst {};
  ASSERT_EQ(::stat(folder->c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0755u);

  // Damage one byte of the application, remove the avatars.
  const std::string app = *folder + "/quenda_card.bin";
  {
    std::fstream f(app, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    // XOR with 0x5A always changes the byte, so the file keeps its size but must fail the digest.
    f.put('\x5A' ^ Carried("quenda_card.bin")[1000]);
  }
  SetOldMTime(app);
  fs::remove(*folder + "/imgava.bin");

  base::Result<std::string> again = Extract(parent);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, *folder);
  EXPECT_EQ(*base::ReadFile(app), Carried("quenda_card.bin"));
  EXPECT_NE(MTime(app).tv_sec, 1000000000);
  EXPECT_EQ(*base::ReadFile(*folder + "/imgava.bin"), Carried("imgava.bin"));
  // The untouched files still carry the old mtime, proving intact files are not rewritten.
  EXPECT_EQ(MTime(*folder + "/bootloader.bin").tv_sec, 1000000000);
  EXPECT_EQ(MTime(*folder + "/partition-table.bin").tv_sec, 1000000000);
}

TEST_F(ExtractTest, FailedRenameLeavesNoTemporaryFile) {
  const std::vector<Segment> set = {{0x0, "a.bin", 3, firmware::Sha256Hex("aaa")}};
  const std::vector<embed::File> files = {{"firmware/a.bin", "aaa"}};
  const std::string folder = dir_ + "/AI-Velmora-Factory-Default-v1.1.2";
  // A non-empty folder in the file's place cannot be renamed over.
  fs::create_directories(folder + "/a.bin/inside");
  base::Result<std::string> got = extractSet(dir_, set, files);
  ASSERT_FALSE(got.ok());
  // rfind(prefix, 0) == 0 tests for a prefix: the error must name the temporary file, which sits
  // in the same folder as ".a.bin.tmp-" plus a suffix.
  EXPECT_EQ(got.error().message().rfind("rename " + folder + "/.a.bin.tmp-", 0), 0u)
      << got.error().message();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  // Only the blocking folder remains, so the temporary file was removed after the rename failed.
  EXPECT_EQ(left, std::vector<std::string>{"a.bin"});
}

TEST_F(ExtractTest, RefusesADamagedCarriedSet) {
  const std::vector<Segment> set = {{0x0, "a.bin", 3, firmware::Sha256Hex("aaa")}};
  const std::vector<embed::File> files = {{"firmware/a.bin", "aab"}};
  base::Result<std::string> got = extractSet(dir_, set, files);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrFactoryIntegrity));
  // The folder does not exist, so the carried set is verified before anything is created on disk.
  EXPECT_FALSE(fs::exists(dir_ + "/AI-Velmora-Factory-Default-v1.1.2"));
}

// ---- The carried images are what they claim to be. ----

TEST(CarriedImages, BootloaderIsAThreeSegmentC3ImageWithHash) {
  const std::string_view boot = Carried("bootloader.bin");
  ASSERT_EQ(boot.size(), 22496u);
  EXPECT_TRUE(firmware::CheckHeader(boot).ok());
  EXPECT_EQ(static_cast<unsigned char>(boot[1]), 3);
  EXPECT_EQ(boot[23], 1);
  base::Result<int64_t> length = firmware::imageLength(boot, 0);
  ASSERT_TRUE(length.ok()) << length.error().message();
  EXPECT_EQ(*length, 22496);
}

TEST(CarriedImages, ApplicationIsASixSegmentC3ImageWithHash) {
  const std::string_view app = Carried("quenda_card.bin");
  ASSERT_EQ(app.size(), 2665312u);
  EXPECT_TRUE(firmware::CheckHeader(app).ok());
  EXPECT_EQ(static_cast<unsigned char>(app[1]), 6);
  EXPECT_EQ(app[23], 1);
  base::Result<int64_t> length = firmware::imageLength(app, 0);
  ASSERT_TRUE(length.ok()) << length.error().message();
  EXPECT_EQ(*length, 2665312);
}

TEST(CarriedImages, PartitionTableIsTheCardsTable) {
  const std::string_view table = Carried("partition-table.bin");
  ASSERT_EQ(table.size(), 3072u);
  // As flashed: bootloader, table at 0x8000, application at 0x10000.
  std::string merged(Carried("bootloader.bin"));
  // Padding with 0xFF to 0x8000 and then to 0x10000 places the table and the application at their
  // flash offsets, giving an image laid out as if read back from a card.
  merged.resize(0x8000, '\xFF');
  merged += table;
  merged.resize(0x10000, '\xFF');
  merged += Carried("quenda_card.bin");

  const std::vector<firmware::partition> parts = firmware::parseTable(merged);
  const struct {
    const char* label;
    int typ, subtype;
    int64_t offset, size;
  } want[] = {
      {"nvs", 1, 0x02, 0x9000, 0x6000},         {"phy_init", 1, 0x01, 0xF000, 0x1000},
      {"factory", 0, 0x00, 0x10000, 0x300000},  {"imgstore", 1, 0x82, 0x310000, 0x20000},
      {"imgframe", 1, 0x82, 0x330000, 0x26000}, {"cardid", 1, 0x02, 0x356000, 0x4000},
      {"imguser", 1, 0x82, 0x35A000, 0x20000},  {"audio", 1, 0x82, 0x37A000, 0x80000},
      {"imgava", 1, 0x82, 0x3FA000, 0x100000},  {"recovery", 0, 0x20, 0x700000, 0x100000},
  };
  ASSERT_EQ(parts.size(), std::size(want));
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(parts[i].label, want[i].label);
    EXPECT_EQ(parts[i].typ, want[i].typ);
    EXPECT_EQ(parts[i].subtype, want[i].subtype);
    EXPECT_EQ(parts[i].offset, want[i].offset);
    EXPECT_EQ(parts[i].size, want[i].size);
    EXPECT_EQ(parts[i].flags, 0u);
  }
  // The MD5 entry follows the ten entries, and the rest is 0xFF.
  EXPECT_EQ(table.substr(320, 2), "\xEB\xEB");
  // Ten 32-byte entries fill bytes 0 to 319; the MD5 entry's marker follows at 320, and its
  // 16-byte digest of those 320 bytes sits at 336 to 351.
  EXPECT_EQ(table.substr(336, 16), firmware::Md5(table.substr(0, 320)));
  EXPECT_EQ(table.find_first_not_of('\xFF', 352), std::string_view::npos);

  // The whole merged image passes the thorough check.
  base::Result<firmware::RecoveryImage> image = firmware::InspectRecovery(merged, "");
  ASSERT_TRUE(image.ok()) << image.error().message();
  EXPECT_TRUE(image->merged);
  EXPECT_EQ(image->app_length, 2665312);
  base::Result<int64_t> app_size = firmware::planLayout(merged, parts);
  ASSERT_TRUE(app_size.ok());
  // The application space that planLayout reports equals the size of the "factory" partition in
  // the table.
  EXPECT_EQ(*app_size, 0x300000);
}

TEST(CarriedImages, AvatarPartitionStartsWithItsMagic) {
  const std::string_view ava = Carried("imgava.bin");
  ASSERT_EQ(ava.size(), 1048576u);
  EXPECT_EQ(ava.substr(0, 4), "AVA1");
}

#ifndef ZEDAD_FACTORY_IMPORTED
TEST(Generator, SameBytesEveryRun) {
  char tmpl[] = "/tmp/zedad-factory-gen-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = tmpl;
  // The generator writes into out/firmware/, the same layout the carried files are named with.
  const std::string cmd =
      std::string(ZEDAD_BINARY_DIR) + "/src/factory/zedad_factory_gen generate " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (const Segment& s : Segments()) {
    base::Result<std::string> bytes = base::ReadFile(out + "/firmware/" + s.Name);
    ASSERT_TRUE(bytes.ok());
    EXPECT_TRUE(*bytes == Carried(s.Name)) << s.Name;
  }
  fs::remove_all(out);
}
#endif

}  // namespace
}  // namespace factory
