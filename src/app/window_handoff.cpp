/*
 * Locates the window executable from this process's own file and replaces the process with it,
 * keeping the arguments.
 */
#include "app/window_handoff.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>


namespace app {

namespace {

constexpr char kWindowProgram[] = "ai-velmora-zedad-window";

// is_regular_file rules out a directory of that name, which access with X_OK alone could pass; the
// error_code overload gives false instead of throwing.
bool Executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string WindowProgramPath(const std::string& self) {
  const std::filesystem::path dir = std::filesystem::path(self).parent_path();
  // The file beside this one is tried first; lexically_normal folds the "..", so /usr/bin/x yields
  // /usr/lib/ai-velmora-zedad/ai-velmora-zedad-window.
  for (const auto& candidate :
       {dir / kWindowProgram, dir / ".." / "lib" / "ai-velmora-zedad" / kWindowProgram}) {
    if (Executable(candidate)) return candidate.lexically_normal().string();
  }
  return "";
}

base::Error HandOffToWindow(char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Error::New("cannot find this program's file: " + ec.message());
  const std::string window = WindowProgramPath(self.string());
  if (window.empty()) {
    return base::Error::New("the window program " + std::string(kWindowProgram) +
                            " is not installed beside " + self.string() +
                            "; start with -headless");
  }
  ::execv(window.c_str(), argv);
  // execv returns only on failure, with errno still set by it.
  return base::Error::New("cannot start " + window + ": " + std::generic_category().message(errno));
}

}  // namespace app
