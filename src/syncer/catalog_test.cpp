/*
 * Unit tests for the syncer's catalogue helpers. They check how picture URLs map to file
 * extensions, which assets a remote play wants, how gallery names are numbered, and how a remote
 * record plus local state becomes a library play. They also check how the index keeps plays the
 * server stopped listing and how meta.json stores the remote record byte for byte beside local
 * firmware fields. The last tests drive a Manager against a local test site to check download
 * limits, removal of temporaries, and that concurrent requests for one avatar share a single
 * download.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "syncer/syncer.h"
#include "syncer/test_util.h"

namespace syncer {
namespace {

using testing::Exists;
using testing::TempDir;

// Per these cases, the extension is lowercased and query or fragment is ignored. A trailing slash
// still yields the last named segment's extension. Unknown types such as svg, or no extension at
// all, fall back to ".webp". "/a.b/c" shows that a dot in a directory name does not count.
TEST(ExtOf, KnownPictureTypesElseWebP) {
  struct Case {
    const char* url;
    const char* ext;
  } cases[] = {{"/media/a.PNG", ".png"},
               {"/media/a", ".webp"},
               {"/media/a.svg", ".webp"},
               {"https://h/x/y.jpeg?v=2", ".jpeg"},
               {"/media/a.gif#frag", ".gif"},
               {"/media/dir.png/", ".png"},
               {"", ".webp"},
               {"/a.b/c", ".webp"},
               {"/media/x.JPG", ".jpg"}};
  // Streaming the URL names the failing case in the output.
  for (const Case& c : cases) EXPECT_EQ(extOf(c.url), c.ext) << c.url;
}

// The empty image entry is skipped but keeps its slot, so "/g2.jpeg" becomes gallery/2.jpeg, not
// gallery/1. The extensionless thumbnail becomes thumb.webp.
TEST(WantedAssets, PositionsCountEmptyEntries) {
  remotePlay p;
  p.image = "/c.png";
  p.thumbnail = "/t";
  p.images = {"/g0.gif", "", "/g2.jpeg"};
  // The result maps local file name to remote URL; std::map equality ignores the order of the
  // expected literal.
  auto w = wantedAssets(p);
  EXPECT_EQ(w, (std::map<std::string, std::string>{{"cover.png", "/c.png"},
                                                   {"gallery/0.gif", "/g0.gif"},
                                                   {"gallery/2.jpeg", "/g2.jpeg"},
                                                   {"thumb.webp", "/t"}}));
}

// A name without leading digits reads as 0, and a name with no extension still yields its number.
TEST(GalleryIndex, NumbersElseZero) {
  EXPECT_EQ(galleryIndex("gallery/11.png"), 11);
  EXPECT_EQ(galleryIndex("gallery/2.webp"), 2);
  EXPECT_EQ(galleryIndex("gallery/x.webp"), 0);
  EXPECT_EQ(galleryIndex("gallery/7"), 7);
}

// Twelve gallery files make lexical order (0, 1, 10, 11, 2, ...) differ from the numeric order
// checked below.
TEST(Normalize, GalleryInNumericOrderAndReadiness) {
  TempDir dir;
  remotePlay r;
  r.id = 5;
  r.slug = "p";
  r.category = "games";
  r.author = "";
  r.authorProfile = remoteAuthor{"Ann", true, "/a.png"};
  r.firmware = remoteFirmware{true, 10, "AA", "/f.bin", ""};
  localState l;
  // Only the keys of Assets matter here; "u" just fills the URL.
  for (int i = 0; i < 12; ++i) l.Assets["gallery/" + std::to_string(i) + ".png"] = "u";
  l.Assets["cover.webp"] = "u";
  library::Play p = normalize(r, dir.path(), l);
  ASSERT_EQ(p.Gallery.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(p.Gallery[i], "vezev/p/gallery/" + std::to_string(i) + ".png");
  }
  EXPECT_EQ(p.Cover, "vezev/p/cover.webp");
  // Local state has no thumbnail asset, so Thumb stays empty.
  EXPECT_EQ(p.Thumb, "");
  EXPECT_EQ(p.Author.Name, "Ann");
  EXPECT_TRUE(p.Author.Official);
  // With no firmware file on disk and no recorded hash, the play is not ready even though it is
  // downloadable.
  EXPECT_FALSE(p.Ready);
  EXPECT_EQ(p.Firmware.SHA256, "AA");
  EXPECT_TRUE(p.Downloadable);
  EXPECT_TRUE(p.Tags.empty());

  // The returned error is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/firmware.bin", "0123"));
  l.SHA256 = "bb";
  l.FirmwareSize = 4;
  p = normalize(r, dir.path(), l);
  EXPECT_TRUE(p.Ready);
  // With a four-byte firmware.bin and local size 4 and hash "bb", normalize reports ready. It
  // takes size and hash from local state rather than the remote "AA".
  EXPECT_EQ(p.Firmware, (library::Firmware{4, "bb", "esp-merged-0x0"}));
}

TEST(BuildIndex, KeepsRemovedPlaysAfterListedOnes) {
  TempDir dir;
  site::Site s;
  auto m = testing::NewManager(s);
  auto write = [&](const std::string& folder, const std::string& slug) {
    ASSERT_FALSE(m->updateMeta(dir.path(), folder,
                               "{\"id\":9,\"slug\":\"" + slug + "\",\"category\":\"games\"}",
                               nullptr));
  };
  write("gone", "gone");
  write("alias", "other");  // the record names another slug: not listed
  write("Tmp", "Tmp");      // not a slug: never listed, whatever it holds
  // A play folder with no meta.json is not listed either.
  ASSERT_FALSE(base::MkdirAll(dir.path() + "/vezev/empty", 0755));
  remotePlay listed;
  listed.id = 1;
  listed.slug = "kept";
  listed.category = "media";
  listResponse first;
  first.taxonomyVersion = "t";
  // buildIndex returns the index and the count of removed plays; listed plays come first, removed
  // ones after.
  auto [idx, removed] = buildIndex(dir.path(), {listed}, {}, first, true, {}, {}, "https://o");
  // Only "gone" counts as removed: the alias, "Tmp" and the empty folder add nothing.
  EXPECT_EQ(removed, 1);
  ASSERT_EQ(idx.Vezev.size(), 2u);
  EXPECT_EQ(idx.Vezev[0].Slug, "kept");
  EXPECT_EQ(idx.Vezev[1].Slug, "gone");
  EXPECT_TRUE(idx.Vezev[1].Removed);
  EXPECT_FALSE(idx.Vezev[1].Downloadable);
  ASSERT_EQ(idx.Categories.size(), 7u);
  EXPECT_EQ(idx.Categories[0].Count, 0);  // removed plays are not counted
  // The single listed play, category "media", is the only one counted.
  EXPECT_EQ(idx.Categories[4].Count, 1);
  EXPECT_EQ(idx.Taxonomy, "t");
}

TEST(UpdateMeta, CatalogueUpdateKeepsFirmwareFields) {
  TempDir dir;
  site::Site s;
  auto m = testing::NewManager(s);
  // With no remote record, only the callback's local fields are written.
  ASSERT_FALSE(m->updateMeta(dir.path(), "p", std::nullopt, [](localState& l) {
    l.SHA256 = "ab";
    l.FirmwareSize = 7;
    l.RevisionID = 3;
  }));
  std::string raw = R"({"id":1,"slug":"p","unknownKey":{"deep":[1,2]}})";
  ASSERT_FALSE(m->updateMeta(dir.path(), "p", raw, [](localState& l) {
    l.Assets = {{"cover.png", "/c"}};
  }));
  auto meta = readMeta(dir.path(), "p");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->local.SHA256, "ab");
  EXPECT_EQ(meta->local.RevisionID, 3);
  // The second call replaced the remote part with the exact raw string, unknown keys included,
  // while SHA256 and RevisionID from the first call survived.
  EXPECT_EQ(meta->remote, raw);
  EXPECT_EQ(meta->local.Assets.size(), 1u);
  // A damaged file reads as none.
  ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/vezev/p/meta.json", "{\"remote\":"));
  EXPECT_FALSE(readMeta(dir.path(), "p").has_value());
}

// The record is stored as its bytes: numbers that fit no machine type come
// back exactly, in the file and through readMeta, and a firmware update of
// the local part leaves them alone.
TEST(UpdateMeta, KeepsTheRecordsBytes) {
  TempDir dir;
  site::Site s;
  auto m = testing::NewManager(s);
  // Integers only first: a value parser takes them, as floating point.
  const std::string integers =
      R"({"id":1,"slug":"q","big":123456789012345678901234567890,"neg":-18446744073709551617})";
  ASSERT_FALSE(m->updateMeta(dir.path(), "q", integers, nullptr));
  EXPECT_EQ(readMeta(dir.path(), "q")->remote, integers);
  auto q = base::ReadFile(dir.path() + "/vezev/q/meta.json");
  ASSERT_TRUE(q.ok());
  // The file holds the big integer as written, not a rounded floating-point form.
  EXPECT_NE(q->find("\"big\":123456789012345678901234567890,"), std::string::npos) << *q;

  const std::string raw =
      R"({"id":1,"slug":"p","big":123456789012345678901234567890,)"
      R"("deep":{"x":[-1E-400,1e400,18446744073709551616]},"pi":3.14159265358979323846264338})";
  // Surrounding whitespace is dropped: the stored remote equals raw exactly.
  ASSERT_FALSE(m->updateMeta(dir.path(), "p", " \n" + raw + "\n ", nullptr));
  ASSERT_FALSE(m->updateMeta(dir.path(), "p", std::nullopt, [](localState& l) {
    l.SHA256 = "ab";
    l.FirmwareSize = 7;
  }));
  auto text = base::ReadFile(dir.path() + "/vezev/p/meta.json");
  ASSERT_TRUE(text.ok());
  // rfind at position 0 checks a prefix. The remote is spliced in verbatim, then the local object
  // begins with revisionId 0, since that second call never set it.
  EXPECT_EQ(text->rfind("{\n  \"remote\": " + raw + ",\n  \"local\": {\n    \"revisionId\": 0,", 0),
            0u)
      << *text;
  auto meta = readMeta(dir.path(), "p");
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->remote, raw);
  EXPECT_EQ(meta->local.SHA256, "ab");
  // Re-encoding what was read reproduces the file byte for byte.
  EXPECT_EQ(encodeMeta(*meta), *text);
  auto record = decodeRemote(*meta);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->id, 1);
  EXPECT_EQ(record->raw, raw);

  // What is not one whole, valid object is never spliced into the file.
  for (const std::string bad : {R"({"id":1,"x":tru})", R"({"id":1,"x":01})", R"({"id":1} {})",
                                R"([{"id":1}])", R"({"id":1,"x":"\q"})", R"({"id":"1"})"}) {
    // Each bad record, down to an id given as a string, makes updateMeta return an error, and the
    // earlier record stays in place.
    EXPECT_TRUE(m->updateMeta(dir.path(), "p", bad, nullptr)) << bad;
    EXPECT_EQ(readMeta(dir.path(), "p")->remote, raw) << bad;
  }
  // A file with another damaged part reads as none.
  for (const std::string& bad : {"{\"remote\": " + raw + ", \"local\": {\"sha256\": 5}}",
                                 "{\"remote\": " + raw + ", \"local\": {\"x\": nul}}",
                                 "{\"remote\": " + raw + ", \"local\": {}} x", std::string("[]")}) {
    ASSERT_FALSE(base::WriteFileAtomic(dir.path() + "/vezev/p/meta.json", bad));
    EXPECT_FALSE(readMeta(dir.path(), "p").has_value()) << bad;
  }
}

TEST(Download, LimitsAndVerificationLeaveNoTemporaries) {
  TempDir dir;
  site::Site s;
  ASSERT_FALSE(s.Start());
  auto m = testing::NewManager(s);
  base::CancelToken t;
  std::string dest = dir.path() + "/vezev/p/cover.png";
  // A successful download fills dest, and the manager's byte counter equals its size.
  ASSERT_FALSE(m->download(t, "/media/x.png", dir.path(), kPictureLimit, nullptr, dest));
  EXPECT_GT(fileSize(dest), 0);
  EXPECT_EQ(m->BytesCounter(), fileSize(dest));

  // The fault makes the site serve a body one byte over the picture limit.
  s.AddFault({"/media/big.png", site::Fault::kHuge, 200, "", "", "", {}, kPictureLimit + 1, -1});
  base::Error e = m->download(t, "/media/big.png", dir.path(), kPictureLimit, nullptr, dest + "2");
  EXPECT_TRUE(e.Is(kErrFileTooLarge));
  // A size-limit error is not retried, and no partial file is left at the destination.
  EXPECT_FALSE(retryable(e, true));
  EXPECT_FALSE(Exists(dest + "2"));

  e = m->download(
      t, "/media/y.png", dir.path(), kPictureLimit,
      [](const std::string&) { return base::Error::New("bad"); }, dest);
  EXPECT_EQ(e.message(), "bad");
  // The verifier's error comes back unchanged and .tmp is left empty. dest keeps the size of the
  // earlier picture, so the rejected download did not replace it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/.tmp"));
  EXPECT_EQ(fileSize(dest), static_cast<int64_t>(site::PictureBytes(".png", 0).size()));
}

TEST(EnsureAvatar, OneDownloadForManyPlays) {
  TempDir dir;
  site::Site s;
  ASSERT_FALSE(s.Start());
  auto m = testing::NewManager(s);
  std::vector<std::thread> threads;
  std::vector<std::string> got(6);
  for (int i = 0; i < 6; ++i) {
    // Six threads ask for the same avatar at the same time.
    threads.emplace_back([&, i] {
      got[i] = m->ensureAvatar(base::CancelToken(), dir.path(), "/media/avatars/Ann.png");
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "avatars/Ann.png");
  // One request reached the site, yet every thread got the relative path.
  EXPECT_EQ(s.RequestCount(), 1);
  // A name with a space yields "" without a request; a repeat call for Ann reuses the file, so the
  // count stays 1.
  EXPECT_EQ(m->ensureAvatar(base::CancelToken(), dir.path(), "/media/avatars/Bad Name.png"), "");
  EXPECT_EQ(m->ensureAvatar(base::CancelToken(), dir.path(), "/media/avatars/Ann.png"),
            "avatars/Ann.png");
  EXPECT_EQ(s.RequestCount(), 1);
}

}  // namespace
}  // namespace syncer
