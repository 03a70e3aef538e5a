// printf-style formatting into std::string, for messages whose exact text
// matters (%d, %s, %x, %02x, %08x as the C library prints them).
#pragma once

#include <cstdarg>
#include <string>

namespace base {

std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VStrFormat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

}  // namespace base
