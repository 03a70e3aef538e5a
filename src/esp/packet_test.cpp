/*
 * Unit tests of the packet helpers. They cover the request byte layout, response parsing and
 * rejection, a table of CheckStatus outcomes, recovery of a CommandError through error wrapping,
 * the unsupported-reply test and the checksum seed. Each test compares exact bytes or exact error
 * text, so a change to any wire layout or message wording fails here.
 */
#include "esp/packet.h"

#include <gtest/gtest.h>

namespace esp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Packet, BuildsRequestLittleEndian) {
  // Expected bytes: header 00, opcode 0A, length 04 00, checksum word 3A 00 00 00, then the data
  // word low byte first.
  auto p = BuildRequest(0x0A, le({0x40001000}), 0x3A);
  EXPECT_EQ(p, (Bytes{0x00, 0x0A, 0x04, 0x00, 0x3A, 0, 0, 0, 0x00, 0x10, 0x00, 0x40}));
}

TEST(Packet, ParsesResponsesAndSkipsOthers) {
  // Bytes 4..7 read little-endian give the value 0x1B31506F, and the four bytes from offset 8
  // become the data.
  auto r = ParseResponse(Bytes{0x01, 0x0A, 0x04, 0x00, 0x6f, 0x50, 0x31, 0x1b, 0, 0, 0, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->opcode, 0x0A);
  EXPECT_EQ(r->value, 0x1B31506Fu);
  EXPECT_EQ(r->data, (Bytes{0, 0, 0, 0}));
  // Seven bytes is below the 8-byte minimum. The next frame starts with 0x00, which marks a
  // request rather than a response.
  EXPECT_FALSE(ParseResponse(Bytes{0x01, 0x0A, 0x04, 0x00, 0, 0, 0}));     // short
  EXPECT_FALSE(ParseResponse(Bytes{0x00, 0x0A, 0x04, 0x00, 0, 0, 0, 0}));  // a request
}

// Each case gives the data field, the status position, the expected error text (empty means
// success) and the expected length of the Reply data.
TEST(Packet, CheckStatusCases) {
  struct Case {
    Bytes data;
    size_t pos;
    std::string error;  // empty: ok
    size_t result_len;
  } cases[] = {
      {{0, 0, 0, 0}, 0, "", 0},
      {Bytes(22, 0), 20, "", 20},
      {{0}, 0, "read register: only got a 1 byte response", 0},
      {{}, 0, "read register: only got a 0 byte response", 0},
      {{0, 5}, 20, "read register: only got a 2 byte response", 0},
      {{1, 5}, 20, "failed to read register (status 01 05)", 0},
      {{1, 5, 0, 0}, 0, "failed to read register (status 01 05)", 0},
      {{0xc1, 0}, 0, "failed to read register (status c1 00)", 0},
  };
  for (const auto& c : cases) {
    // A value word of 7 checks that CheckStatus passes the value through unchanged on success.
    Response r{0x0A, 7, c.data};
    auto got = CheckStatus("read register", r, c.pos);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->value, 7u);
      EXPECT_EQ(got->data.size(), c.result_len);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Packet, CommandErrorIsRecognisedThroughWrapping) {
  CommandError ce{"write register", {0x01, 0x05}};
  EXPECT_EQ(ce.Text(), "failed to write register (status 01 05)");
  // Wrapping adds a "disable watchdogs: " prefix to the message. The CommandError record and the
  // kErrCommandFailed match must survive that wrapping.
  auto wrapped = base::Error::Wrap("disable watchdogs", ce.ToError());
  const CommandError* back = wrapped.Detail<CommandError>();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->what, "write register");
  EXPECT_EQ(back->status[0], 0x01);
  EXPECT_EQ(back->status[1], 0x05);
  EXPECT_TRUE(wrapped.Is(kErrCommandFailed));
  EXPECT_EQ(wrapped.message(), "disable watchdogs: failed to write register (status 01 05)");
  // The text alone is not the record.
  EXPECT_EQ(base::Error::New("failed to write register (status 01 05)").Detail<CommandError>(),
            nullptr);
}

TEST(Packet, UnsupportedReplyNeedsNonZeroThenFive) {
  // A non-zero first byte followed by 5 is enough; later bytes do not matter, and a one-byte field
  // never qualifies.
  EXPECT_TRUE(IsUnsupportedReply({0x0A, 0, {0x01, 0x05, 0, 0}}));
  EXPECT_FALSE(IsUnsupportedReply({0x0A, 0, {0x00, 0x05}}));
  EXPECT_FALSE(IsUnsupportedReply({0x0A, 0, {0x01, 0x06}}));
  EXPECT_FALSE(IsUnsupportedReply({0x0A, 0, {0x01}}));
}

TEST(Packet, ChecksumStartsAtEF) {
  // Empty input returns the 0xEF seed, 0xEF cancels itself to zero, and 1^2^4 = 7 is folded into
  // the seed.
  EXPECT_EQ(checksum({}), 0xEF);
  const uint8_t d[] = {0xEF};
  EXPECT_EQ(checksum(d), 0x00);
  const uint8_t e[] = {0x01, 0x02, 0x04};
  EXPECT_EQ(checksum(e), 0xEF ^ 0x07);
}

}  // namespace
}  // namespace esp
