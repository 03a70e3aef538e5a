// Catalogue sync and firmware download against the community-site fixture,
// which runs as its own process so that its memory is not counted here.
//
// Cases (one JSON line each):
//   sync_first   1,500 plays, each with a cover, a thumbnail, four gallery
//                pictures and its own avatar, 20 ms added to every answer.
//                bound = parallel requests / 8 workers x 20 ms + the listing
//                requests in sequence x 20 ms.
//   sync_repeat  the same catalogue again (target under 3 s).
//   firmware_8mib  one 8 MiB firmware fetch (download, image check, rename)
//                against curl fetching the same file to a file in the same run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "syncer/syncer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kLatencyMs = 20;
constexpr int kWorkers = 8;

double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The fixture program in its own process; stopped on destruction.
class Fixture {
 public:
  explicit Fixture(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      std::string prog = SITE_FIXTURE_PATH;
      argv.push_back(prog.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {0};
    if (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
      std::string l = line;
      if (l.rfind("listening ", 0) == 0) origin_ = l.substr(10, l.find_last_not_of("\r\n") - 9);
    }
    if (f != nullptr) fclose(f);
  }
  ~Fixture() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& origin() const { return origin_; }

 private:
  pid_t pid_ = -1;
  std::string origin_;
};

std::unique_ptr<syncer::Manager> newManager(const std::string& origin) {
  auto client = std::make_unique<syncer::Client>(origin, "AIVelmoraVezev/0.8.0 (offline desktop)",
                                                 std::chrono::seconds(180), true);
  return std::make_unique<syncer::Manager>(std::move(client), kWorkers);
}

struct SyncRun {
  double seconds = 0;
  int64_t requests = 0;
  int64_t sequential = 0;  // requests made before the catalogue phase
  std::string phase;
  std::string phases;  // "phase":seconds-since-start, as first seen
};

SyncRun runSync(syncer::Manager& m, const std::string& root) {
  SyncRun r;
  int64_t before = m.client().Requests();
  auto t0 = Clock::now();
  if (m.Start(root)) return r;
  std::string last_phase;
  for (;;) {
    syncer::State s = m.Snapshot();
    if (s.Phase != last_phase) {
      r.phases += (r.phases.empty() ? "" : ",") + std::string("\"") + s.Phase +
                  "\":" + std::to_string(std::chrono::duration<double>(Clock::now() - t0).count());
      last_phase = s.Phase;
    }
    if (s.Phase == "catalog" && r.sequential == 0) r.sequential = m.client().Requests() - before;
    if (!s.Running) {
      r.phase = s.Phase;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  m.Wait();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.requests = m.client().Requests() - before;
  return r;
}

}  // namespace

int main() {
  std::string scratch =
      std::filesystem::temp_directory_path() / ("bench-sync-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);

  {
    Fixture site({"-plays", "1500", "-gallery", "4", "-authors", "1500", "-latency-ms", "20"});
    if (site.origin().empty()) {
      std::fprintf(stderr, "bench_sync: fixture did not start\n");
      return 1;
    }
    auto m = newManager(site.origin());
    std::string root = scratch + "/lib";
    SyncRun first = runSync(*m, root);
    // The repeat over the unchanged catalogue makes exactly the listing
    // calls (pages, topic members, recommendations): the first run's
    // sequential part.
    SyncRun repeat = runSync(*m, root);
    first.sequential = repeat.requests;
    int64_t parallel = first.requests - first.sequential;
    double bound =
        (static_cast<double>(parallel) / kWorkers + first.sequential) * kLatencyMs / 1000;
    std::printf(
        "{\"case\":\"sync_first\",\"plays\":1500,\"phase\":\"%s\",\"seconds\":%.3f,"
        "\"requests\":%lld,\"listing_requests\":%lld,\"bound_seconds\":%.3f,\"ratio\":%.3f,"
        "\"target_ratio\":1.3,\"peak_rss_mb\":%.1f,\"target_peak_rss_mb\":100}\n",
        first.phase.c_str(), first.seconds, static_cast<long long>(first.requests),
        static_cast<long long>(first.sequential), bound, first.seconds / bound, peakRssMb());
    std::fflush(stdout);

    double repeat_bound = static_cast<double>(repeat.requests) * kLatencyMs / 1000;
    std::printf(
        "{\"case\":\"sync_repeat\",\"plays\":1500,\"phase\":\"%s\",\"seconds\":%.3f,"
        "\"requests\":%lld,\"bound_seconds\":%.3f,\"ratio\":%.3f,\"target_seconds\":3,"
        "\"phase_start\":{%s},\"peak_rss_mb\":%.1f}\n",
        repeat.phase.c_str(), repeat.seconds, static_cast<long long>(repeat.requests), repeat_bound,
        repeat.seconds / repeat_bound, repeat.phases.c_str(), peakRssMb());
    std::fflush(stdout);
  }

  {
    Fixture site({"-plays", "1", "-gallery", "0", "-firmware-size", "8388608"});
    auto m = newManager(site.origin());
    std::string root = scratch + "/fw";
    runSync(*m, root);
    std::string url = site.origin() + "/files/play-0-r1.bin";
    std::string curl_out = root + "/.curl-firmware.bin";
    std::string curl_cmd = "curl -sf -o '" + curl_out + "' '" + url + "'";
    if (std::system(curl_cmd.c_str()) != 0) {  // warm the fixture's image cache
      std::fprintf(stderr, "bench_sync: curl failed\n");
    }
    std::vector<double> ours, peer;
    for (int i = 0; i < 7; ++i) {
      std::filesystem::remove(root + "/vezev/play-0/firmware.bin");
      auto t0 = Clock::now();
      if (m->FetchOne(root, "play-0")) break;
      m->Wait();
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      std::filesystem::remove(curl_out);
      t0 = Clock::now();
      int rc = std::system(curl_cmd.c_str());
      peer.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (rc != 0) break;
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    double o = ours.empty() ? 0 : ours[ours.size() / 2];
    double p = peer.empty() ? 0 : peer[peer.size() / 2];
    std::printf(
        "{\"case\":\"firmware_8mib\",\"fetch_done\":%s,\"seconds\":%.4f,\"curl_seconds\":%.4f,"
        "\"ratio\":%.3f,\"target_ratio\":1.1,\"peak_rss_mb\":%.1f}\n",
        m->Fetch().Done ? "true" : "false", o, p, p > 0 ? o / p : 0.0, peakRssMb());
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
