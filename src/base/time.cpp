/*
 * Converts between Time (whole Unix seconds plus a separate nanosecond part) and system-clock
 * points. It formats Time as UTC RFC 3339 text with trailing fractional zeros dropped, parses RFC
 * 3339 text with a Z or a numeric offset back into Time, and formats the local clock for log
 * prefixes. All calendar arithmetic goes through std::chrono civil days, which also covers dates
 * before 1970 and back to year 1.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace base {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Returns the number of days from 1970-01-01 to the given date, negative for earlier dates; the
// parser checks that the date is valid before calling it.
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  return sys_days(year_month_day(std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)))
      .time_since_epoch()
      .count();
}

// Reads exactly n decimal digits starting at pos. It fails, leaving *out untouched, when the text
// is too short or any character is not a digit; for example, "2026" at 0 with n 4 yields 2026.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// If the output does not fit the buffer, strftime returns 0 and the result is empty; both formats
// used below are far shorter than 64 bytes.
std::string FormatLocal(const char* fmt) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Division truncates toward zero, so a negative remainder is brought into range by borrowing one
  // second: -1 ns gives secs -1 and rem 999999999.
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return Time{secs, static_cast<int32_t>(rem)};
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

std::string FormatRFC3339(const Time& t) {
  // The same floor adjustment handles times before 1970: unix_seconds -1 gives day -1 and second
  // 86399, which formats as 1969-12-31T23:59:59.
  int64_t days_since = t.unix_seconds / 86400;
  int64_t secs_of_day = t.unix_seconds % 86400;
  if (secs_of_day < 0) {
    secs_of_day += 86400;
    days_since -= 1;
  }
  year_month_day ymd{sys_days(days(days_since))};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secs_of_day / 3600), static_cast<int>(secs_of_day / 60 % 60),
                        static_cast<int>(secs_of_day % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nanos != 0) {
    char frac[16];
    // The nanoseconds are padded to nine digits and then trailing zeros are trimmed: 500000000
    // becomes "5", and 1 stays "000000001".
    std::snprintf(frac, sizeof frac, "%09d", t.nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  // Every refusal gives the same message, quoting the whole input.
  auto bad = [&] { return Error::New("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The fixed layout is checked position by position. The minimum length of 20 covers the
  // 19-character date and time plus at least one zone character, so every fixed index used here is
  // in range.
  if (s.size() < 20 || !Digits(s, 0, 4, &y) || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return bad();
  }
  // Hour, minute and second cannot be negative because only digits were read. Second 60 is
  // accepted and simply counted as one more second. Day limits per month are left to ymd.ok(),
  // which refuses 2026-02-30.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return bad();
  year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                     std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fractional digit weighs 10^8 ns and each later one a tenth of that. Digits past
    // the ninth are consumed but ignored, so ".1234567891" gives 123456789 ns.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) {
        nanos += static_cast<int32_t>((s[pos] - '0') * scale);
        scale /= 10;
      }
      ++pos;
    }
    // A dot with no digits after it, as in "44.Z", is refused.
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly a sign, two digits, a colon and two digits; Digits itself rejects
    // text that runs out before the hours or minutes.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted from the local time below: +08:00 gives 28800 s, so 14:33:44+08:00
    // becomes 06:33:44Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone, as in "Zx", is refused.
  if (pos != s.size()) return bad();
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  return Time{secs, nanos};
}

std::string LocalDateTime() { return FormatLocal("%Y/%m/%d %H:%M:%S"); }
std::string LocalClock() { return FormatLocal("%H:%M:%S"); }

}  // namespace base
