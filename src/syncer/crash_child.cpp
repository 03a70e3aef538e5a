// A sync in a process of its own, for the tests that kill it at random
// points or limit the size of the files it may write:
//   syncer_crash_child ORIGIN ROOT [MAX_FILE_BYTES]
// Prints the final sync state as one JSON line.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "syncer/syncer.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: syncer_crash_child ORIGIN ROOT [MAX_FILE_BYTES]\n");
    return 2;
  }
  if (argc > 3) {
    // Writes past the limit fail with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = std::strtoull(argv[3], nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
  }
  auto client = std::make_unique<syncer::Client>(argv[1], "AIVelmoraVezev/0.8.0 (offline desktop)",
                                                 std::chrono::seconds(30), true);
  client->SetSleeper([](const base::CancelToken& t, syncer::Millis) { return t.Err(); });
  syncer::Manager m(std::move(client), 8);
  if (m.Start(argv[2])) return 1;
  m.Wait();
  std::printf("%s\n", base::EncodeCompact(syncer::ToJson(m.Snapshot())).c_str());
  return 0;
}
