/*
 * Exercises files.cpp on a real folder that mkdtemp makes for each test and TearDown removes. It
 * covers parent creation and the exact JSON text, and write failure forced by a file size limit.
 * It covers rename failure forced by a folder in the way, file modes under several umasks,
 * RenameSynced, ReadFile on a missing file, and JoinPath. Names lists a folder sorted, so tests
 * can check that no temporary file is left behind.
 */
#include "base/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/os_error.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are restored first so remove_all can descend; the error_code overloads keep
    // TearDown from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> Names(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(FilesTest, WriteJSONAtomicCreatesParentsAndLeavesNoTemporary) {
  std::string path = JoinPath(dir_, "a", "b", "index.json");
  Json v = Json::object();
  v["version"] = 1;
  ASSERT_TRUE(WriteJSONAtomic(path, v).ok());
  auto text = ReadFile(path);
  ASSERT_TRUE(text.ok());
  // EncodeIndented gives two-space indentation and no final newline.
  EXPECT_EQ(*text, "{\n  \"version\": 1\n}");
  EXPECT_EQ(Names(JoinPath(dir_, "a", "b")), std::vector<std::string>{"index.json"});
  struct stat st{};
  ASSERT_EQ(::stat(JoinPath(dir_, "a").c_str(), &st), 0);
  // The intermediate folder comes from WriteFileAtomic's MkdirAll(dir, 0755).
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FilesTest, FailedWriteKeepsOldFileAndNoTemporary) {
  std::string path = JoinPath(dir_, "settings.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  // A file size limit makes the write itself fail, even for root.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, going over the size limit makes write return an error instead of ending
  // the process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // An 8-byte limit means the 4096-byte write below fails partway.
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  Error err = WriteFileAtomic(path, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(err.ok());
  // OsError("write", tmp, ...) yields text starting "write <tmp>".
  EXPECT_NE(err.message().find("write "), std::string::npos) << err.message();
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, RenameFailureRemovesTemporary) {
  // A folder in the way makes the final rename fail after the data was written.
  std::string path = JoinPath(dir_, "busy");
  // "busy" is a non-empty folder, so renaming a file over it fails after the data is written.
  ASSERT_TRUE(MkdirAll(JoinPath(path, "inner"), 0755).ok());
  Error err = WriteFileAtomic(path, "data");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"busy"});
}

TEST_F(FilesTest, ModeOfTheNewFileLessTheUmask) {
  struct UmaskGuard {
    // The guard saves the process umask and restores it on every exit, a failed ASSERT included.
    mode_t saved = ::umask(022);
    ~UmaskGuard() { ::umask(saved); }
  } guard;
  struct Case {
    unsigned mode;  // 0: the default
    mode_t umask;
    unsigned want;
  } cases[] = {{0, 022, 0600}, {0644, 022, 0644}, {0644, 027, 0640}, {0600, 077, 0600}};
  for (const Case& c : cases) {
    ::umask(c.umask);
    // The names differ per case; for example mode 0644 with umask 027 gives "f42023", since the
    // numbers print in decimal.
    const std::string path = JoinPath(dir_, "f" + std::to_string(c.mode) + std::to_string(c.umask));
    // A replaced file takes the new mode too.
    ASSERT_TRUE(WriteFileAtomic(path, "old", 0600).ok());
    // The second write creates a fresh temporary file, so the final mode comes from that open, not
    // from the replaced file.
    Error err = c.mode ? WriteFileAtomic(path, "new", c.mode) : WriteFileAtomic(path, "new");
    ASSERT_TRUE(err.ok()) << err.message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << std::oct << c.mode << " umask " << c.umask;
    EXPECT_EQ(*ReadFile(path), "new");
  }
}

TEST_F(FilesTest, RenameSyncedReplacesTheTarget) {
  const std::string from = JoinPath(dir_, "image.part");
  const std::string to = JoinPath(dir_, "image.bin");
  ASSERT_TRUE(WriteFileAtomic(from, "checked").ok());
  ASSERT_TRUE(WriteFileAtomic(to, "older").ok());
  ASSERT_TRUE(RenameSynced(from, to).ok());
  EXPECT_EQ(*ReadFile(to), "checked");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"image.bin"});

  // The second rename fails because from is gone, and the message takes the form "rename <from>
  // <to>: <reason>".
  Error err = RenameSynced(from, to);  // the source is gone now
  EXPECT_TRUE(err.Is(kErrNotExist)) << err.message();
  EXPECT_EQ(err.message(), "rename " + from + " " + to + ": no such file or directory");
  EXPECT_EQ(*ReadFile(to), "checked");
}

TEST_F(FilesTest, ReadMissingFileIsNotExist) {
  auto r = ReadFile(JoinPath(dir_, "nope"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrNotExist));
}

TEST(JoinPath, JoinsWithOneSlash) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  // A trailing slash on the first part and a leading slash on the second merge into one.
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/a", "b", "c.json"), "/a/b/c.json");
}

}  // namespace
}  // namespace base
