/*
 * Formats printf-style text into a std::string in two vsnprintf passes: one measures, the next
 * writes.
 */
#include "base/format.h"

#include <cstdio>

namespace base {

std::string VStrFormat(const char* fmt, va_list ap) {
  va_list measure;
  // The measuring pass consumes its own copy of the list, so ap stays usable.
  va_copy(measure, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string StrFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = VStrFormat(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace base
