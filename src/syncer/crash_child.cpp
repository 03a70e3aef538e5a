// A sync in a process of its own, for the tests that kill it at chosen points
// or limit the size of the files it may write:
//   syncer_crash_child ORIGIN ROOT [-max-file BYTES] [-kill-at write:N|rename:N]
// Prints the final sync state as one JSON line, then "events WRITES RENAMES":
// how many writes into temporary files and renames of temporary files into
// place the run made.
//
// -kill-at ends the process with SIGKILL at the N-th such event (counted from
// 1 across all threads): "write:N" writes half of that write's bytes first,
// so the temporary file is torn; "rename:N" stops just before the rename, so
// the temporary is whole but not in place. Before dying it prints
//   killed write N PATH WRITTEN WANTED SIZE   or   killed rename N FROM TO
// (SIZE: the length of the torn file).
// so the test knows the kill landed inside a write.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "syncer/syncer.h"

namespace {

enum class KillAt { kNone, kWrite, kRename };
KillAt kill_kind = KillAt::kNone;
long kill_index = 0;
std::atomic<long> writes{0};
std::atomic<long> renames{0};

// The program's temporaries: the atomic writers' ".<name>.tmp-<digits>" and
// the downloads' ".tmp/dl-<digits>".
bool temporary(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.rfind("dl-", 0) == 0 && path.find("/.tmp/") != std::string::npos) return true;
  return base.rfind(".", 0) == 0 && base.find(".tmp-") != std::string::npos;
}

std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

[[noreturn]] void die(const std::string& line) {
  std::string out = line + "\n";
  (void)!::syscall(SYS_write, 1, out.data(), out.size());
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

// Every write and rename of the program (and of the libraries that call
// them through their symbols) comes here first; the real work is done by the
// system calls themselves.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd > 2) {
    std::string path = pathOf(fd);
    if (temporary(path)) {
      long k = ++writes;
      if (kill_kind == KillAt::kWrite && k == kill_index) {
        size_t half = n / 2;
        long done = half > 0 ? ::syscall(SYS_write, fd, buf, half) : 0;
        off_t size = ::lseek(fd, 0, SEEK_CUR);
        die("killed write " + std::to_string(k) + " " + path + " " + std::to_string(done) + " " +
            std::to_string(n) + " " + std::to_string(size));
      }
    }
  }
  return ::syscall(SYS_write, fd, buf, n);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (temporary(from)) {
    long k = ++renames;
    if (kill_kind == KillAt::kRename && k == kill_index) {
      die("killed rename " + std::to_string(k) + " " + from + " " + to);
    }
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: syncer_crash_child ORIGIN ROOT [-max-file BYTES] "
                 "[-kill-at write:N|rename:N]\n");
    return 2;
  }
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-max-file") {
      // Writes past the limit fail with EFBIG instead of ending the process.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{};
      lim.rlim_cur = lim.rlim_max = std::strtoull(value.c_str(), nullptr, 10);
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
    } else if (flag == "-kill-at") {
      size_t colon = value.find(':');
      std::string kind = value.substr(0, colon);
      kill_kind = kind == "write"    ? KillAt::kWrite
                  : kind == "rename" ? KillAt::kRename
                                     : KillAt::kNone;
      kill_index = colon == std::string::npos ? 0 : std::atol(value.c_str() + colon + 1);
      if (kill_kind == KillAt::kNone || kill_index < 1) return 2;
    } else {
      return 2;
    }
  }
  auto client = std::make_unique<syncer::Client>(argv[1], "AIVelmoraVezev/0.8.0 (offline desktop)",
                                                 std::chrono::seconds(30), true);
  client->SetSleeper([](const base::CancelToken& t, syncer::Millis) { return t.Err(); });
  syncer::Manager m(std::move(client), 8);
  if (m.Start(argv[2])) return 1;
  m.Wait();
  std::printf("%s\n", base::EncodeCompact(syncer::ToJson(m.Snapshot())).c_str());
  std::printf("events %ld %ld\n", writes.load(), renames.load());
  return 0;
}
