/*
 * Checks the site fixture's own output without a network. Merged firmware images are walked byte
 * by byte as the card's loader would, then handed to the program's own firmware checks. Picture
 * bytes are checked for their format signatures. The listing handler is called through Handle to
 * check pages, tag filtering, bootstrap data and firmware downloads.
 */
#include "tests/site/site.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "firmware/firmware.h"
#include "firmware/recovery.h"

namespace site {
namespace {

// Returns the 32 raw digest bytes, not hex; callers compare them with raw bytes in an image or
// pass them through base::HexLower.
std::string sha256(std::string_view b) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Reads a little-endian 32-bit value. The top byte is widened to uint32_t before the shift by 24,
// because a byte promoted to int and shifted into the sign bit would overflow.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
         static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Walks an application image the way the card's loader does.
size_t checkedImageLength(const std::string& b, size_t start) {
  // Each segment has an 8-byte header whose second word is its data length. The loop XORs every
  // data byte into a checksum seeded with 0xEF, then skips past the data.
  EXPECT_EQ(static_cast<uint8_t>(b[start]), 0xE9);
  EXPECT_EQ(static_cast<uint8_t>(b[start + 12]) | static_cast<uint8_t>(b[start + 13]) << 8, 5);
  int segments = static_cast<uint8_t>(b[start + 1]);
  size_t at = start + 24;
  uint8_t sum = 0xEF;
  for (int s = 0; s < segments; ++s) {
    uint32_t len = le32(b, at + 4);
    for (size_t i = 0; i < len; ++i) sum ^= static_cast<uint8_t>(b[at + 8 + i]);
    at += 8 + len;
  }
  // Pads to the next multiple of 16 with at least one byte, and the last byte holds the checksum.
  // For example, 37 bytes give (37/16+1)*16 = 48, while exactly 48 bytes give 64.
  size_t length = ((at - start) / 16 + 1) * 16;
  EXPECT_EQ(static_cast<uint8_t>(b[start + length - 1]), sum);
  // When byte 23 is 1, a SHA-256 of the padded image follows it, and those 32 bytes count toward
  // the returned length.
  if (b[start + 23] == 1) {
    EXPECT_EQ(b.substr(start + length, 32), sha256(b.substr(start, length)));
    length += 32;
  }
  return length;
}

TEST(MergedImage, HasLoaderTableAndCheckedApp) {
  // Size 0 asks for the smallest layout; the other sizes check that the length still matches
  // MergedSize when a size is requested.
  for (int64_t size : {int64_t{0}, int64_t{200000}, int64_t{8 << 20}}) {
    std::string b = MergedImage(size, 7);
    EXPECT_EQ(static_cast<int64_t>(b.size()), MergedSize(size));
    checkedImageLength(b, 0);
    EXPECT_EQ(static_cast<uint8_t>(b[0x8000]), 0xAA);
    EXPECT_EQ(static_cast<uint8_t>(b[0x8060]), 0xEB);
    unsigned char md5[16];
    unsigned int n = 0;
    // The table's MD5 entry at 0x8070 must hold the MD5 of the 0x60 bytes of entries before it.
    EVP_Digest(b.data() + 0x8000, 0x60, md5, &n, EVP_md5(), nullptr);
    EXPECT_EQ(b.substr(0x8070, 16), std::string(reinterpret_cast<char*>(md5), 16));
    // The application at 0x10000 must pass the same walk and end inside the image.
    size_t app = checkedImageLength(b, 0x10000);
    EXPECT_LE(0x10000 + app, b.size());
  }
  // Different seeds must give different bytes, so a changed play yields a changed download.
  EXPECT_NE(MergedImage(0, 1), MergedImage(0, 2));
  // The program's own checks accept what the site serves.
  for (int64_t size : {int64_t{0}, int64_t{300000}}) {
    std::string b = MergedImage(size, 9);
    EXPECT_FALSE(firmware::CheckHeader(b.substr(0, 16)));
    // InspectRecovery is given the hex SHA-256 of the whole image, as a listing record would claim
    // it.
    auto r = firmware::InspectRecovery(b, base::HexLower(sha256(b)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->merged);
    EXPECT_EQ(r->app_offset, 0x10000);
  }
}

TEST(Pictures, CarryTheirFormatSignatures) {
  EXPECT_EQ(PictureBytes(".png", 1).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_NE(PictureBytes(".png", 1), PictureBytes(".png", 2));
  EXPECT_EQ(PictureBytes(".gif", 0).substr(0, 6), "GIF89a");
  EXPECT_EQ(PictureBytes(".jpg", 0).substr(0, 2), "\xFF\xD8");
  std::string webp = PictureBytes(".webp", 0);
  EXPECT_EQ(webp.substr(0, 4), "RIFF");
  EXPECT_EQ(webp.substr(8, 4), "WEBP");
  // The RIFF size field counts everything after the first 8 bytes, so adding 8 gives the file
  // length.
  EXPECT_EQ(le32(webp, 4) + 8, webp.size());
}

TEST(Listing, PagesAndTopicsAndBootstrap) {
  Options o;
  o.plays = 120;
  Site s(o);
  auto page = base::ParseJson(s.Handle("/api/vezev?limit=50&offset=100").body);
  ASSERT_TRUE(page.ok());
  // With 120 plays, offset 100 and limit 50 leave only 20 records with nothing after them, so
  // hasMore is false.
  EXPECT_EQ((*page)["vezev"].size(), 20u);
  EXPECT_EQ((*page)["pagination"]["total"], 120);
  EXPECT_EQ((*page)["pagination"]["hasMore"], false);
  // Discovery tags are expected only on the page at offset 0, as this request and the next one
  // show.
  EXPECT_FALSE(page->contains("discoveryTags"));

  auto first = base::ParseJson(s.Handle("/api/vezev?limit=50&offset=0").body);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["pagination"]["hasMore"], true);
  EXPECT_EQ((*first)["discoveryTags"][0]["key"], "must-play");
  EXPECT_EQ((*first)["taxonomyVersion"], "tx-1");
  const auto& play = (*first)["vezev"][0];
  // With the default firmware size of 0, the record's size must equal the length of the smallest
  // merged image.
  EXPECT_EQ(play["firmware"]["size"], MergedSize(0));
  EXPECT_EQ(play["firmware"]["sha256"].get<std::string>().size(), 64u);

  auto must = base::ParseJson(s.Handle("/api/vezev?limit=50&offset=0&tag=must-play").body);
  ASSERT_TRUE(must.ok());
  EXPECT_EQ((*must)["pagination"]["total"], 24);

  auto boot = base::ParseJson(s.Handle("/api/vezev?bootstrap=true&limit=1").body);
  ASSERT_TRUE(boot.ok());
  EXPECT_EQ((*boot)["bootstrap"]["recommendations"].size(), 5u);

  EXPECT_EQ(s.Handle("/nothing").status, 404);
  // The firmware URL is relative, so it goes straight back into Handle, and the served bytes must
  // hash to what the record claims.
  auto fw = s.Handle(play["firmware"]["url"].get<std::string>());
  EXPECT_EQ(base::HexLower(sha256(fw.body)), play["firmware"]["sha256"]);
}

}  // namespace
}  // namespace site
