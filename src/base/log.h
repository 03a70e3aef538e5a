// Log lines on standard error: "2006/01/02 15:04:05 message".
#pragma once

#include <string_view>

namespace base {

// Writes one line with the local date-and-time prefix; safe from any thread.
void Log(std::string_view message);

}  // namespace base
