/*
 * Checks SLIP encoding byte for byte and the decoder's handling of escapes, doubled delimiters,
 * several frames per chunk, frames split over chunks, bad escapes and Reset. Each decoder test
 * feeds bytes with Append and then pulls frames with Next.
 */
#include "esp/slip.h"

#include <gtest/gtest.h>

namespace esp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(SlipEncode, EscapesDelimiterAndEscapeBytes) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0x01, 0x02}, {0xC0, 0x01, 0x02, 0xC0}},
      {{0xC0}, {0xC0, 0xDB, 0xDC, 0xC0}},
      {{0xDB}, {0xC0, 0xDB, 0xDD, 0xC0}},
      {{0x00, 0xC0, 0xDB, 0xDC}, {0xC0, 0x00, 0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xC0}},
      {{}, {0xC0, 0xC0}},
  };
  // The last case shows that an empty packet still yields both delimiters.
  for (const auto& c : cases) EXPECT_EQ(SlipEncode(c.in), c.out);
}

// Collects frames until Next reports none pending. Any error fails the test and ends the
// collection.
std::vector<Bytes> DecodeAll(SlipDecoder& d) {
  std::vector<Bytes> out;
  for (;;) {
    auto f = d.Next();
    // gtest evaluates the streamed message only when the check fails, so error() is read only for
    // a failed result.
    EXPECT_TRUE(f.ok()) << f.error().message();
    if (!f.ok() || !f->has_value()) return out;
    out.push_back(**f);
  }
}

TEST(SlipDecoder, RoundTripsEscapes) {
  SlipDecoder d;
  // The packet holds both special bytes and both escape codes, so every encoding branch is
  // exercised.
  Bytes packet = {0xC0, 0xDB, 0x00, 0xDC, 0xDD, 0xFF};
  d.Append(SlipEncode(packet));
  auto frames = DecodeAll(d);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], packet);
}

TEST(SlipDecoder, DoubledStartGivesOnePacket) {
  SlipDecoder d;
  // The first 0xC0 opens a frame, and the second finds it empty and keeps it open. One frame
  // results.
  d.Append(Bytes{0xC0, 0xC0, 0x01, 0x02, 0xC0});
  auto frames = DecodeAll(d);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Bytes{0x01, 0x02}));
}

TEST(SlipDecoder, TwoFramesInOneChunkComeOutOneByOne) {
  SlipDecoder d;
  d.Append(Bytes{0xC0, 0x01, 0xC0, 0xC0, 0x02, 0xC0});
  auto first = d.Next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, Bytes{0x01});
  EXPECT_TRUE(d.has_raw());  // the second frame is still buffered
  auto second = d.Next();
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(**second, Bytes{0x02});
}

TEST(SlipDecoder, FrameContinuesAcrossChunks) {
  SlipDecoder d;
  d.Append(Bytes{0x55, 0xC0, 0x01, 0xDB});  // garbage, start, data, half an escape
  auto none = d.Next();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(d.in_frame());
  d.Append(Bytes{0xDC, 0x02, 0xC0});
  auto f = d.Next();
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ(**f, (Bytes{0x01, 0xC0, 0x02}));
}

TEST(SlipDecoder, BadEscapeFailsAndAbandonsFrame) {
  SlipDecoder d;
  // 0xDB 0x07 is an invalid escape. The decoder drops 0x01 and leaves the frame. The 0xC0 after
  // 0x02 then starts the frame that carries 0x03.
  d.Append(Bytes{0xC0, 0x01, 0xDB, 0x07, 0x02, 0xC0, 0x03, 0xC0});
  auto bad = d.Next();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid SLIP escape 0xdb 0x07");
  EXPECT_FALSE(d.in_frame());
  // 0x02 is outside any frame and dropped; the closing 0xC0 opens the next one.
  auto next = d.Next();
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ(**next, Bytes{0x03});
}

TEST(SlipDecoder, ResetForgetsPartialFrame) {
  SlipDecoder d;
  d.Append(Bytes{0xC0, 0x01, 0x02});
  ASSERT_TRUE(d.Next().ok());
  d.Reset();
  // After Reset, 0x03 lies outside any frame and is skipped, so only 0x04 comes out.
  d.Append(Bytes{0x03, 0xC0, 0x04, 0xC0});
  auto f = d.Next();
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ(**f, Bytes{0x04});
}

}  // namespace
}  // namespace esp
