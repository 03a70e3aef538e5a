#include "app/file_filter.h"

namespace app {

std::string CaselessPattern(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size() * 4);
  for (char c : pattern) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower >= 'a' && lower <= 'z') {
      out += '[';
      out += lower;
      out += static_cast<char>(lower - 'a' + 'A');
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace app
