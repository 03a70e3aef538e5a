/*
 * Tests the wire decoders. Listing answers and single plays must keep each play object's exact
 * bytes in `raw`. Known keys are converted with strict type and range checks, while unknown keys
 * pass through unconverted but still syntax-checked. JSON null reads as an empty or absent value.
 * The last test pins which firmware offers usableOffer accepts. Bodies are built by hand with odd
 * spacing and unknown keys so that any re-encoding instead of byte copying would show.
 */
#include "syncer/remote.h"

#include <gtest/gtest.h>

namespace syncer {
namespace {

TEST(DecodeListResponse, KeepsEachPlaysExactBytes) {
  // The space after "id": and the unknown nested value must come back unchanged in raw, which
  // re-encoding parsed values would not guarantee.
  std::string play0 =
      R"({"id": 7, "slug":"a-b", "zz_unknown": {"x": [1, 2.50]}, "title":{"zh":"甲","en":"A"}})";
  // The size is above 2^53, where a double cannot hold every integer, so the size check below
  // passes only if sizes are decoded as 64-bit integers; the empty format still makes the offer
  // usable.
  std::string play1 =
      R"({"id":8,"slug":"c","firmware":{"available":true,"size":9007199254740993,"sha256":"AB","url":"/f.bin","format":""}})";
  // The " , " between plays and the unknown top-level "extra" key check that raw is cut at each
  // object's own bounds and that unknown top-level keys cause no error.
  std::string body =
      "{\"ok\":true, \"vezev\": [" + play0 + " , " + play1 +
      "], \"pagination\":{\"total\":2,\"hasMore\":false}, \"extra\":[1,{}],"
      "\"discoveryTags\":[{\"key\":\"must-play\",\"name\":{\"zh\":\"必\",\"en\":\"M\"},"
      "\"enabled\":true}], \"taxonomyVersion\":\"t9\"}";
  auto r = decodeListResponse(body);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->vezev.size(), 2u);
  EXPECT_EQ(r->vezev[0].raw, play0);
  EXPECT_EQ(r->vezev[1].raw, play1);
  EXPECT_EQ(r->vezev[0].title.zh, "甲");
  EXPECT_EQ(r->vezev[1].firmware->size, 9007199254740993);
  EXPECT_TRUE(usableOffer(r->vezev[1]));
  EXPECT_EQ(r->total, 2);
  EXPECT_EQ(r->taxonomyVersion, "t9");
  ASSERT_EQ(r->discoveryTags.size(), 1u);
  EXPECT_TRUE(r->discoveryTags[0].enabled);
  // The body has no bootstrap key, so recommendations stays nullopt rather than becoming an empty
  // list.
  EXPECT_FALSE(r->recommendations.has_value());
}

TEST(DecodeListResponse, RefusesBadInput) {
  // Each case must fail: a known key with the wrong type, a non-integral or too large number, a
  // string where a list belongs, a truncated body, a non-object top level, trailing bytes, and an
  // empty body.
  const char* cases[] = {
      "{\"ok\":true,\"vezev\":[{\"id\":\"7\"}]}",                  // wrong type
      "{\"ok\":true,\"vezev\":[{\"id\":1e40}]}",                   // not an integer
      "{\"ok\":true,\"vezev\":[{\"id\":99999999999999999999}]}",   // does not fit
      "{\"ok\":true,\"vezev\":[{\"tags\":\"x\"}]}",                // string for a list
      "{\"ok\":true,\"vezev\":[{\"firmware\":{\"size\":-1.5}}]}",  // float size
      "{\"ok\":true,\"vezev\":[",                                  // cut
      "{\"ok\":\"yes\"}",                                          // wrong type
      "[1,2]",                                                     // not an object
      "{\"ok\":true} trailing",                                    // trailing data
      "",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(decodeListResponse(c).ok()) << c;
  }
}

// Numbers under keys the program does not know are never converted, so no
// size can spoil a record; their form is still checked, as is every other
// part of the record.
TEST(DecodePlay, UnknownKeysKeepAnyNumberButMustBeValid) {
  // Numbers under unknown keys may have any size or exponent (18446744073709551616 is 2^64, beyond
  // 64-bit range); the trailing newline in the last case is also kept in raw.
  const std::string good[] = {
      R"({"id":3,"reach":123456789012345678901234567890})",
      R"({"id":3,"x":[1e400,-1E-400,-0.0e+0,18446744073709551616]})",
      R"({"id":3,"x":{"y":-98765432109876543210987654321.5e-3}})",
      "{\"id\":3,\"z\":[true,false,null,\"\\u00e9\\n\",{}]}\n",
  };
  for (const std::string& g : good) {
    auto p = decodePlay(g);
    ASSERT_TRUE(p.ok()) << g << ": " << p.error().message();
    EXPECT_EQ(p->id, 3) << g;
    EXPECT_EQ(p->raw, g);
  }
  // Syntax errors anywhere, even under unknown keys, fail as invalid JSON. A non-object top level
  // fails before any field is read. An out-of-range integer id names the field, while 1e400 for id
  // is only held to the common prefix.
  struct Bad {
    std::string bytes;
    std::string error_start;
  } bad[] = {
      {R"({"id":3,"x":tru})", "decode play: invalid JSON"},
      {R"({"id":3,"x":nul})", "decode play: invalid JSON"},
      {R"({"id":3,"x":01})", "decode play: invalid JSON"},
      {R"({"id":3,"x":1.})", "decode play: invalid JSON"},
      {R"({"id":3,"x":-})", "decode play: invalid JSON"},
      {R"({"id":3,"x":1e})", "decode play: invalid JSON"},
      {R"({"id":3,"x":"\q"})", "decode play: invalid JSON"},
      {R"({"id":3,"x":[1,]})", "decode play: invalid JSON"},
      {R"({"id":3} 4)", "decode play: invalid JSON: trailing data"},
      {R"([3])", "json: cannot decode play: not an object"},
      {R"(7)", "json: cannot decode play: not an object"},
      {R"({"id":1e400})", "decode play:"},
      {R"({"id":123456789012345678901234567890})", "json: cannot decode field \"id\""},
  };
  for (const Bad& b : bad) {
    auto p = decodePlay(b.bytes);
    ASSERT_FALSE(p.ok()) << b.bytes;
    // rfind(prefix, 0) == 0 is a starts-with test, so only the start of each message is pinned.
    EXPECT_EQ(p.error().message().rfind(b.error_start, 0), 0u)
        << b.bytes << ": " << p.error().message();
  }
  // The bytes "null" decode to a default play rather than an error, matching the "null" raw kept
  // for a null listing entry.
  auto null = decodePlay("null");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->id, 0);
}

TEST(DecodeListResponse, NullsReadAsEmpty) {
  auto r = decodeListResponse(
      "{\"ok\":true,\"vezev\":[{\"id\":3,\"slug\":null,\"authorProfile\":null,\"firmware\":null,"
      "\"updatedAt\":null,\"images\":[\"a\",null,\"b\"]}],\"bootstrap\":{\"recommendations\":"
      "[{\"id\":5},{\"id\":6}]}}");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const remotePlay& p = r->vezev[0];
  EXPECT_EQ(p.slug, "");
  EXPECT_FALSE(p.authorProfile.has_value());
  EXPECT_FALSE(p.updatedAt.has_value());
  // A null inside a string list reads as an empty string, so the list keeps its length and
  // positions.
  EXPECT_EQ(p.images, (std::vector<std::string>{"a", "", "b"}));
  // With a bootstrap present, recommendations are the ids of its entries, in order.
  EXPECT_EQ(*r->recommendations, (std::vector<int64_t>{5, 6}));
}

TEST(UsableOffer, FormatAndUrlDecide) {
  struct Case {
    bool available;
    std::string url, format;
    bool usable;
  } cases[] = {{true, "/f", "", true},
               {true, "/f", "esp-merged-0x0", true},
               {true, "/f", "esp-app", false},
               {true, "", "", false},
               {false, "/f", "", false}};
  // An empty format is accepted like kMergedFormat; any other format, an empty URL or
  // available=false makes the offer unusable.
  for (const Case& c : cases) {
    remotePlay p;
    p.firmware = remoteFirmware{c.available, 1, "", c.url, c.format};
    EXPECT_EQ(usableOffer(p), c.usable) << c.url << " " << c.format;
  }
  // A play with no firmware object is not usable.
  EXPECT_FALSE(usableOffer(remotePlay{}));
}

}  // namespace
}  // namespace syncer
