/*
 * Tests Store against real files in a fresh temporary folder per test: creating the state folder,
 * normalising a stored file on load, what Update writes, and that a rejected or failed Update
 * leaves both memory and file as they were. Two further tests cover language tags and the default
 * folders, which depend on HOME.
 */
#include "settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace settings {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The nested path does not exist yet, so Open must create every missing level.
    dir_ = root_ + "/state/nested";
  }
  void TearDown() override { fs::remove_all(root_); }
  void WriteRaw(const std::string& text) {
    // WriteRaw creates the folder itself because in the load tests it runs before Open.
    fs::create_directories(dir_);
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/settings.json", text).ok());
  }
  std::unique_ptr<Store> OpenOk() {
    auto s = Store::Open(dir_);
    EXPECT_TRUE(s.ok()) << s.error().message();
    // A failed Open is recorded as a test failure and yields nullptr.
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  std::string root_, dir_;
};

TEST_F(StoreTest, FreshFolderIsCreatedPrivateWithDefaults) {
  auto store = OpenOk();
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Only the permission bits are compared, since st_mode also carries the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Settings s = store->Get();
  EXPECT_EQ(s.Language, "auto");
  EXPECT_EQ(s.LibraryDir, "");
  EXPECT_EQ(s.BackupDir, "");
  // Opening never writes; the file appears only with the first Update.
  EXPECT_FALSE(fs::exists(dir_ + "/settings.json"));
}

// Each case overwrites the previous file and reopens. "fr" and "" become "auto", an upper-case key
// still matches, and a non-string value, a non-object or unparsable text all give defaults; "null"
// decodes as empty.
TEST_F(StoreTest, LoadedContentIsNormalised) {
  struct Case {
    const char* file;
    const char* library;
    const char* language;
  } cases[] = {
      {R"({"language":"fr"})", "", "auto"},
      {R"({"language":""})", "", "auto"},
      {R"({"libraryDir":"/lib","language":"zh"})", "/lib", "zh"},
      {R"({"LIBRARYDIR":"/lib","extra":1})", "/lib", "auto"},
      {"not json", "", "auto"},
      {R"({"libraryDir":5,"language":"en"})", "", "auto"},
      {"[1,2]", "", "auto"},
      {"null", "", "auto"},
  };
  for (const auto& c : cases) {
    WriteRaw(c.file);
    auto store = OpenOk();
    EXPECT_EQ(store->Get().LibraryDir, c.library) << c.file;
    EXPECT_EQ(store->Get().Language, c.language) << c.file;
  }
}

TEST_F(StoreTest, CorruptFileIsReplacedWholeByFirstUpdate) {
  WriteRaw("{{{ garbage");
  auto store = OpenOk();
  auto s = store->Update([](Settings& x) { x.LibraryDir = "/lib"; });
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->LibraryDir, "/lib");
  // The expected text also fixes the key order and indentation of the saved file, and shows that
  // none of the garbage survives.
  EXPECT_EQ(*base::ReadFile(store->path()), "{\n  \"libraryDir\": \"/lib\",\n  \"language\": \"auto\"\n}");
}

TEST_F(StoreTest, EmptyBackupDirDropsKeyAndFallsBackToDefault) {
  auto store = OpenOk();
  ASSERT_TRUE(store->Update([](Settings& x) { x.BackupDir = "/b"; }).ok());
  EXPECT_NE(base::ReadFile(store->path())->find("\"backupDir\": \"/b\""), std::string::npos);
  auto s = store->Update([](Settings& x) { x.BackupDir.clear(); });
  ASSERT_TRUE(s.ok());
  // Clearing BackupDir removes the key entirely rather than writing an empty string.
  EXPECT_EQ(base::ReadFile(store->path())->find("backupDir"), std::string::npos);
  EXPECT_EQ(s->Backups(), DefaultBackupDir());
}

TEST_F(StoreTest, InvalidLanguageChangesNothing) {
  auto store = OpenOk();
  // The valid LibraryDir change is discarded together with the invalid language, since the whole
  // copy is rejected.
  auto s = store->Update([](Settings& x) {
    x.Language = "fr";
    x.LibraryDir = "/lib";
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid language");
  EXPECT_EQ(store->Get().Language, "auto");
  EXPECT_EQ(store->Get().LibraryDir, "");
  // No file is written, because validation happens before the save.
  EXPECT_FALSE(fs::exists(store->path()));
}

TEST_F(StoreTest, FailedSaveKeepsMemoryAndFile) {
  auto store = OpenOk();
  ASSERT_TRUE(store->Update([](Settings& x) { x.Language = "zh"; }).ok());
  // Put a folder where the temporary file's rename must land: the save fails
  // after writing, even for root, and must leave nothing behind.
  fs::remove(store->path());
  fs::create_directories(store->path() + "/blocker");
  auto s = store->Update([](Settings& x) { x.Language = "en"; });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(store->Get().Language, "zh");
  // No temporary file may remain in the folder after the failed rename.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".settings.json.tmp-"), std::string::npos);
  }
}

// Case is ignored and whitespace trimmed; any other non-empty tag, even "ja-JP", maps to "en".
TEST(Settings, LanguageFromTag) {
  struct Case {
    const char* tag;
    const char* want;
  } cases[] = {{"ZH-hans", "zh"}, {"zh-Hant-TW", "zh"}, {" zh_CN.UTF-8 ", "zh"}, {"en", "en"},
               {"en-GB", "en"},   {"ja-JP", "en"},      {"", ""},                {"   ", ""}};
  for (const auto& c : cases) EXPECT_EQ(languageFrom(c.tag), c.want) << c.tag;
}

TEST(Settings, DefaultFoldersFollowHome) {
  char tmpl[] = "/tmp/zedad-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  EXPECT_EQ(DefaultLibraryDir(), home + "/Documents/AI Velmora Zedad");
  // Documents does not exist yet, so the backup folder lands directly in home; the library default
  // does not check existence.
  EXPECT_EQ(DefaultBackupDir(), home + "/Tandrel恢复出厂备份");
  fs::create_directories(home + "/Documents");
  EXPECT_EQ(DefaultBackupDir(), home + "/Documents/Tandrel恢复出厂备份");
  ::unsetenv("HOME");
  // Without HOME both defaults are empty.
  EXPECT_EQ(DefaultLibraryDir(), "");
  EXPECT_EQ(DefaultBackupDir(), "");
  // HOME is put back only when it had a non-empty value before the test.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

}  // namespace
}  // namespace settings
