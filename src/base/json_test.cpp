/*
 * Tests the JSON helpers' encoding rules: compact replies with markup characters and line
 * separators escaped, sorted table keys inside field-ordered records, two-space indentation,
 * replacement of invalid UTF-8, Base64 round trips with padding checks, parse error codes, and
 * Go-style quoting.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Json, ReplyIsCompactEscapedAndEndsWithLineFeed) {
  Json v = Json::object();
  v["b"] = "<a href='x'>&</a>";
  v["a"] = Json::array();
  v["line"] = "x\u2028y\u2029z";
  // "b" is inserted before "a" and stays first because records keep insertion order; the expected
  // text also ends with the reply's line feed.
  EXPECT_EQ(EncodeReply(v),
            "{\"b\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"a\":[],"
            "\"line\":\"x\\u2028y\\u2029z\"}\n");
}

TEST(Json, TablesSortKeysRecordsKeepFieldOrder) {
  std::map<std::string, int> table{{"zeta", 1}, {"alpha", 2}};
  Json record = Json::object();
  // The map iterates "alpha" before "zeta", so the inner table comes out sorted while the outer
  // record keeps "zeta" first.
  record["zeta"] = TableOf(table, [](int v) { return v; });
  record["alpha"] = 0;
  EXPECT_EQ(EncodeCompact(record), "{\"zeta\":{\"alpha\":2,\"zeta\":1},\"alpha\":0}");
}

TEST(Json, IndentedHasTwoSpacesAndNoFinalNewline) {
  Json v = Json::object();
  v["libraryDir"] = "";
  v["language"] = "auto";
  EXPECT_EQ(EncodeIndented(v), "{\n  \"libraryDir\": \"\",\n  \"language\": \"auto\"\n}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  Json v = std::string("a\xff" "b");
  // The byte 0xFF is not valid UTF-8, so it comes out as the three-byte encoding of U+FFFD instead
  // of raising an error.
  EXPECT_EQ(EncodeCompact(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, Base64RoundTrip) {
  struct Case {
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {std::string("\0\xff\x10", 3), "AP8Q"}};
  // Each case is also decoded back to its raw bytes; the last case holds a zero byte, so the
  // string's length matters, not just its C-string prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.enc);
    auto back = Base64Decode(c.enc);
    ASSERT_TRUE(back.ok()) << c.enc;
    EXPECT_EQ(*back, c.raw);
  }
  // These are refused: padding that is too short, padding in the middle, and a character outside
  // the alphabet.
  EXPECT_FALSE(Base64Decode("Zg=").ok());
  EXPECT_FALSE(Base64Decode("Z=g=").ok());
  EXPECT_FALSE(Base64Decode("Zg!=").ok());
}

TEST(Json, ParseReportsErrors) {
  EXPECT_TRUE(ParseJson("{\"a\":1}").ok());
  auto bad = ParseJson("{\"a\":");
  ASSERT_FALSE(bad.ok());
  // Only the error code is checked, because the message text names a parse position.
  EXPECT_EQ(bad.error().code(), "bad_json");
}

TEST(Json, QuoteEscapesLikePrintfQ) {
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote(""), "\"\"");
}

}  // namespace
}  // namespace base
