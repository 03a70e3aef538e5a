/*
 * Checks the header reader against a table of Accept-Encoding values, round-trips Gzip output
 * through zlib's gzip inflater for an empty and a large input, and checks that GzipCache reuses
 * its form for one body pointer and rebuilds it for another.
 */
#include "desktop/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace desktop {
namespace {

TEST(AcceptsGzip, ReadsTheHeaderLikeAClient) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"gzip, deflate, br", true},
      {"deflate,gzip;q=0.5", true},
      {"br , gzip ; q=1", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0.001", true},
      {"identity", false},
      {"x-gzip", false},
      {"gzipx", false},
      {"deflate", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

TEST(Gzip, RoundTripsThroughZlib) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"slug\":\"play-" + std::to_string(i) + "\"},";
  for (const std::string& input : {std::string(), text}) {
    auto packed = Gzip(input);
    ASSERT_TRUE(packed.ok());
    // 18 is the 10-byte gzip header plus the 8-byte trailer, a floor even for empty input.
    ASSERT_GE(packed->size(), 18u);  // header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    // One spare byte of room means output longer than the input shows up as a mismatch instead of
    // stopping exactly at the buffer's end.
    std::string out(input.size() + 1, '\0');
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(packed->data());
    zs.avail_in = static_cast<uInt>(packed->size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, input);
  }
  // The 20000 near-identical records must shrink below a quarter of their size.
  EXPECT_LT(Gzip(text)->size(), text.size() / 4);
}

TEST(GzipCache, MakesTheFormOncePerSource) {
  GzipCache cache;
  auto a = std::make_shared<const std::string>(std::string(10000, 'a'));
  auto first = cache.Get(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.Get(a), first);
  auto b = std::make_shared<const std::string>(std::string(10000, 'b'));
  auto second = cache.Get(b);
  EXPECT_NE(second, first);
  EXPECT_NE(*second, *first);
}

}  // namespace
}  // namespace desktop
