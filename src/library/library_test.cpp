/*
 * Tests the library helpers against a fresh temporary root per test: slug rules, which page paths
 * Resolve admits, the JSON round trip through SaveIndex and LoadIndex, the exact encoding of an
 * empty Index, decode errors, Usage totals and CleanPath. Put writes a file under the root,
 * creating its parent folders first.
 */
#include "library/library.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"

namespace library {
namespace {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-lib-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    lib_.Root = tmpl;
  }
  void TearDown() override { fs::remove_all(lib_.Root); }
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(lib_.Root + "/" + rel).parent_path());
    std::ofstream(lib_.Root + "/" + rel, std::ios::binary) << bytes;
  }
  Library lib_;
};

TEST(Slug, Validity) {
  // 128 characters is the longest accepted slug and 129 the shortest refused.
  std::string max(128, 'a'), over(129, 'a');
  for (const std::string& ok : {std::string("a"), max, std::string("a.b"), std::string("a_b-c"),
                                std::string("0x")}) {
    EXPECT_TRUE(ValidSlug(ok)) << ok;
  }
  for (const std::string& bad : {over, std::string(""), std::string("-a"), std::string(".a"),
                                 std::string("_a"), std::string("A"), std::string("a b"),
                                 std::string("a/b"), std::string("a..b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidSlug(bad)) << bad;
  }
}

TEST_F(LibraryTest, ResolveAcceptsOnlyPicturesUnderPlayAndAvatarFolders) {
  struct Case {
    const char* rel;
    const char* want;  // nullptr = refused
  } cases[] = {
      {"vezev/x/cover.WEBP", "vezev/x/cover.WEBP"},
      {"vezev/x/gallery/0.jpeg", "vezev/x/gallery/0.jpeg"},
      {"avatars/a.gif", "avatars/a.gif"},
      {"avatars/../vezev/x/cover.png", "vezev/x/cover.png"},
      {"//vezev/./x//thumb.png", "vezev/x/thumb.png"},
      {"vezev/x/meta.json", nullptr},
      {"vezev/x/firmware.bin", nullptr},
      {"index.json", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {"vezev/x/cover", nullptr},
      {"../outside.png", nullptr},
      {"vezev/../../outside.png", nullptr},
      {"vezev/x/a..b.png", nullptr},
      {"vezev/x/.png", "vezev/x/.png"},
      {".tmp/dl-1.png", nullptr},
      {"vezevx/a.png", nullptr},
  };
  // The explicit length 22 keeps the NUL and ".png" after it; without the NUL check the name would
  // be cut at the system call.
  EXPECT_FALSE(lib_.Resolve(std::string("vezev/x/cover.png\0.png", 22)).has_value());
  for (const auto& c : cases) {
    auto got = lib_.Resolve(c.rel);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.rel;
    } else {
      ASSERT_TRUE(got.has_value()) << c.rel;
      EXPECT_EQ(*got, lib_.Root + "/" + c.want) << c.rel;
    }
  }
}

Index SampleIndex() {
  Index idx;
  idx.Origin = "https://example.test";
  idx.SyncedAt = base::Time{1'781'591'624, 250'000'000};
  idx.Complete = true;
  // Copies the fixed categories so the round trip covers nested Text and counts.
  idx.Categories = Categories();
  Play p;
  p.ID = 7;
  p.Slug = "snake";
  p.Title = {"贪吃蛇", "Snake <3 & co"};
  p.Category = "games";
  p.Author = {"ann", "avatars/ann.png", true};
  p.Gallery = {"vezev/snake/gallery/0.png"};
  p.Cover = "vezev/snake/cover.png";
  p.Firmware = {1234, "ab", kMergedFormat};
  // Set so the optional removed key is written and read back.
  p.Removed = true;
  idx.Vezev.push_back(p);
  idx.Topics.push_back({"new", "new", {"新", "New"}, {7}});
  return idx;
}

TEST_F(LibraryTest, SaveThenLoadRoundTripsAndForcesVersion) {
  Index idx = SampleIndex();
  // Saved as 5 but must read back as 1, since SaveIndex forces the version.
  idx.Version = 5;
  ASSERT_TRUE(lib_.SaveIndex(idx).ok());
  EXPECT_TRUE(lib_.HasIndex());
  auto back = lib_.LoadIndex();
  ASSERT_TRUE(back.ok()) << back.error().message();
  idx.Version = 1;
  EXPECT_EQ(*back, idx);
  // The atomic write must leave no other file beside index.json in the root.
  for (const auto& e : fs::directory_iterator(lib_.Root)) {
    EXPECT_EQ(e.path().filename(), "index.json");
  }
}

TEST_F(LibraryTest, EmptyIndexHasListsNotNullsAndOptionalKeysOmitted) {
  Index idx;
  std::string text = base::EncodeCompact(ToJson(idx));
  EXPECT_EQ(text,
            "{\"version\":1,\"origin\":\"\",\"syncedAt\":\"0001-01-01T00:00:00Z\",\"complete\":false,"
            "\"categories\":[],\"topics\":[],\"recommendations\":[],\"vezev\":[]}");
  Play bare;
  std::string play = base::EncodeCompact(ToJson(bare));
  EXPECT_NE(play.find("\"tags\":[]"), std::string::npos);
  EXPECT_NE(play.find("\"gallery\":[]"), std::string::npos);
  for (const char* absent : {"\"cover\"", "\"thumb\"", "\"updatedAt\"", "\"removed\"", "\"avatar\"",
                             "\"official\":false}"}) {
    EXPECT_EQ(play.find(absent), std::string::npos) << absent;
  }
}

TEST_F(LibraryTest, LoadRefusesWrongVersionTypesAndGarbage) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {R"({"version":2,"vezev":[]})", "unsupported index version"},
      {R"({"vezev":[]})", "unsupported index version"},
      {R"({"version":1,"vezev":[{"id":"7"}]})", "Play.id"},
      {R"({"version":1,"syncedAt":"yesterday"})", "parsing time"},
      {R"({"version":1,"vezev":{}})", "vezev"},
      {"[", "parse error"},
  };
  for (const auto& c : cases) {
    Put("index.json", c.file);
    auto r = lib_.LoadIndex();
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  fs::remove(lib_.IndexPath());
  // A missing file is a read error, and HasIndex agrees.
  EXPECT_FALSE(lib_.LoadIndex().ok());
  EXPECT_FALSE(lib_.HasIndex());
}

TEST_F(LibraryTest, UsageCountsRegularFilesOnly) {
  // A root that does not exist gives zeros instead of an error.
  EXPECT_EQ(Library{lib_.Root + "/missing"}.Usage(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(lib_.Usage(), (std::pair<int64_t, int64_t>{0, 0}));
  Put("index.json", "12345");
  Put("vezev/a/firmware.bin", std::string(1000, 'x'));
  Put(".tmp/dl-1", "abc");
  fs::create_symlink(lib_.Root + "/index.json", lib_.Root + "/vezev/a/link.png");
  // 5 + 1000 + 3 bytes from three regular files; the link to index.json is not followed and adds
  // nothing.
  EXPECT_EQ(lib_.Usage(), (std::pair<int64_t, int64_t>{1008, 3}));
}

TEST(CleanPath, Lexical) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"/a/../b", "/b"}, {"/../a", "/a"}, {"a/../../b", "../b"}, {"//a//b/", "/a/b"},
               {"/", "/"},        {"", "."},        {"/./", "/"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace library
