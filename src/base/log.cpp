#include "base/log.h"

#include <unistd.h>

#include <string>

#include "base/time.h"

namespace base {

void Log(std::string_view message) {
  std::string line = LocalDateTime();
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line so lines from several threads never interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace base
