// printf-style formatting into std::string, for the protocol's exact texts.
#pragma once

#include <string>

namespace esp {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace esp
