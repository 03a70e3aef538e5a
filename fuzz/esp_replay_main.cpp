// Runs every file of the given folders (or the given files) through a fuzz
// target's LLVMFuzzerTestOneInput once: the seed corpus as a regression test
// in builds without libFuzzer. Prints "N passed, 0 failed"; a crash or a
// failed check in the target fails.
//
// Every input must be read whole: a named path that is missing, a folder
// entry that is not a regular file (a dangling link, a pipe, a device) and a
// file whose read fails all end the replay with status 1, so an input that
// cannot be read is never replayed as an empty one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool Fail(const std::string& path, const char* why) {
  std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), why);
  return false;
}

// The whole content of a regular file; false (with a message) otherwise.
bool ReadInput(const std::string& path, std::vector<uint8_t>& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(path, std::strerror(errno));
  // Checked before opening, so a pipe or device is never waited on.
  if (!S_ISREG(st.st_mode)) return Fail(path, "not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(path, std::strerror(errno));
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(path, std::strerror(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    fs::path p(argv[i]);
    if (fs::is_directory(p, ec)) {
      std::vector<std::string> entries;
      for (const auto& e : fs::directory_iterator(p, ec)) entries.push_back(e.path().string());
      if (ec) {
        Fail(p.string(), ec.message().c_str());
        return 1;
      }
      std::sort(entries.begin(), entries.end());
      files.insert(files.end(), entries.begin(), entries.end());
    } else {
      files.push_back(p.string());
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files given\n");
    return 1;
  }
  std::vector<uint8_t> data;
  for (const std::string& f : files) {
    if (!ReadInput(f, data)) return 1;
    // A copy of exactly the input's size, so ASan sees any read past its end.
    std::vector<uint8_t> exact(data.begin(), data.end());
    LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  }
  std::printf("%zu passed, 0 failed\n", files.size());
  return 0;
}
