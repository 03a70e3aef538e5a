// Wall-clock instants as the JSON forms carry them: RFC 3339 with fractional
// seconds (trailing zeros dropped) in UTC, and a zero instant of year 1
// ("0001-01-01T00:00:00Z") that stands for "not set".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; year 1 does not fit in int64
  // nanoseconds, so seconds and nanoseconds are kept apart.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;  // 0..999'999'999

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  static Time Now();
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  std::chrono::system_clock::time_point ToSystem() const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// "2026-12-16T06:33:44.123Z"; the zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(const Time& t);
// Accepts "Z" or a numeric offset and 0 to 9 fractional digits.
Result<Time> ParseRFC3339(std::string_view text);

// Local time as "2006/01/02 15:04:05" (log line prefix) and "15:04:05".
std::string LocalDateTime();
std::string LocalClock();

}  // namespace base
