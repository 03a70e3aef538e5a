/*
 * Checks that a default Time is the year-one zero instant and survives a format/parse round trip.
 * It also checks that formatting drops fractional zeros and parses back to the same value, that
 * numeric offsets are applied, that malformed dates are refused, and that Time round-trips through
 * the system clock.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Time, ZeroTimeFormatsAsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, FormatDropsTrailingZeros) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1'781'591'624, 500'000'000}, "2026-06-16T06:33:44.5Z"},
      {{1'781'591'624, 123'456'789}, "2026-06-16T06:33:44.123456789Z"},
      {{-1, 1}, "1969-12-31T23:59:59.000000001Z"},
  };
  // The last case, negative seconds with a positive nanosecond part, lands in 1969 and exercises
  // the floor adjustment on both formatting and parsing.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(Time, ParseOffsetsAndRefusals) {
  auto t = ParseRFC3339("2026-06-16T14:33:44+08:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339(*t), "2026-06-16T06:33:44Z");
  // The refusals are: empty text, a date alone, month 13, February 30, no zone, a dot without
  // digits, and trailing text after Z.
  for (const char* bad : {"", "2026-06-16", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z",
                          "2026-06-16T06:33:44", "2026-06-16T06:33:44.Z", "2026-06-16T06:33:44Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Time, RoundTripsThroughSystemClock) {
  Time now = Time::Now();
  EXPECT_FALSE(now.IsZero());
  Time back = Time::FromSystem(now.ToSystem());
  // Now comes from system_clock itself, so converting back loses no precision and the two values
  // compare equal.
  EXPECT_EQ(back, now);
}

}  // namespace
}  // namespace base
