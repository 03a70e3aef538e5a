// The local API under load while a card is being written: starts the harness
// program (tests/harness) with a synced 1,500-play catalogue and a simulated
// card on a serial line modelled at 460800 baud, starts a flash of a 3.4 MB
// play, and runs wrk against GET /api/state and GET /api/catalog while the
// flash writes. Prints one JSON line per case; the peak RSS is the harness
// process's VmHWM over the whole install (sync, download and flash).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "harness/harness.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr int kPlays = 1500;
constexpr double kStateP99BoundMs = 5;
constexpr double kCatalogRpsBound = 2000;
constexpr double kPeakRssBoundMb = 80;

pid_t Spawn(const std::vector<std::string>& args, int* out_fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *out_fd = p[0];
  return pid;
}

// One line from `fd`, waiting at most `timeout`; empty on time-out or end.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return "";
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return got;
    got.push_back(c);
  }
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

double StatusMb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;
  double p50_ms = 0;
  long non2xx = 0;
};

double ToMs(const std::string& v) {
  double x = std::stod(v);
  if (v.find("us") != std::string::npos) return x / 1000.0;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('s') != std::string::npos) return x * 1000.0;
  return x;
}

WrkResult Wrk(const std::string& url, const std::string& header, int connections) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d10s --latency -H '" + header +
                    "' '" + url + "' 2>&1";
  std::string out = Capture(cmd);
  WrkResult r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, b, c, d;
    ls >> a >> b >> c >> d;
    if (a == "Requests/sec:") r.rps = std::stod(b);
    if (a == "99%") r.p99_ms = ToMs(b);
    if (a == "50%") r.p50_ms = ToMs(b);
    if (a == "Non-2xx") r.non2xx = std::stol(d);
  }
  if (r.rps == 0) std::cerr << "bench api: wrk said:\n" << out;
  return r;
}

void Emit(const base::Json& j) { std::cout << base::EncodeCompact(j) << std::endl; }

}  // namespace

int main() {
  const auto started = std::chrono::steady_clock::now();
  int out_fd = -1;
  pid_t prog = Spawn({HARNESS_SERVER, "-plays", std::to_string(kPlays), "-gallery", "4", "-line",
                      "real", "-separate-site", "-sync", "-fetch"},
                     &out_fd);
  if (prog < 0) {
    std::cerr << "bench api: the harness program did not start\n";
    return 1;
  }
  auto stop = [&] {
    ::kill(prog, SIGTERM);
    ::waitpid(prog, nullptr, 0);
  };
  const std::string announce = ReadLine(out_fd, 900s);
  auto details = base::ParseJson(ReadLine(out_fd, 10s));
  if (announce.find("http://") == std::string::npos || !details.ok()) {
    std::cerr << "bench api: no announce line from the harness program\n";
    stop();
    return 1;
  }
  const double synced_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string base_url = (*details)["url"].get<std::string>();
  if (base_url.back() == '/') base_url.pop_back();
  const std::string token = (*details)["token"].get<std::string>();
  const std::string slug = (*details)["slug"].get<std::string>();
  const std::string port = (*details)["port"].get<std::string>();
  const std::string header = "X-Zedad-Token: " + token;
  harness::Client client(base_url, token);

  auto catalog = client.Get("/api/catalog");
  const size_t catalog_bytes = catalog.ok() ? catalog->body.size() : 0;
  auto state = [&]() -> base::Json {
    auto r = client.Get("/api/state");
    return r.ok() ? r->json() : base::Json();
  };

  // Peaks by phase: VmHWM is the process's high-water mark so far.
  base::Json peaks = base::Json::object();
  peaks["sync_and_fetch"] = StatusMb(prog, "VmHWM:");
  // The same process with no job running: the peer of the figures below
  // (this machine is shared, so ratios to it say more than absolute times).
  const WrkResult idle_state = Wrk(base_url + "/api/state", header, 4);
  const WrkResult idle_catalog = Wrk(base_url + "/api/catalog", header, 4);
  peaks["idle_c4"] = StatusMb(prog, "VmHWM:");
  const auto flash_started = std::chrono::steady_clock::now();
  auto flash = client.Post("/api/flash/start", base::Json{{"slug", slug}, {"port", port}});
  if (!flash.ok() || flash->status != 200) {
    std::cerr << "bench api: flash/start refused: " << (flash.ok() ? flash->body : "") << "\n";
    stop();
    return 1;
  }
  // Measure while the image goes over the line.
  for (;;) {
    base::Json s = state();
    const std::string stage = s.is_object() ? s["flash"].value("stage", "") : "";
    if (stage == "writing") break;
    if (stage == "failed" || stage == "done" || !s.is_object()) {
      std::cerr << "bench api: the flash ended before writing: " << s.dump() << "\n";
      stop();
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  auto writing = [&] { return state()["flash"].value("stage", "") == "writing"; };
  auto measure = [&](const std::string& what, const std::string& path, int connections) {
    WrkResult r = Wrk(base_url + path, header, connections);
    const bool during = writing();
    peaks[what] = StatusMb(prog, "VmHWM:");
    return std::make_pair(r, during);
  };
  // Four clients polling as the pages do at most, then fifty at once.
  auto [st4, st4_during] = measure("state_c4", "/api/state", 4);
  auto [cat4, cat4_during] = measure("catalog_c4", "/api/catalog", 4);
  auto [st, st_during] = measure("state_c50", "/api/state", 50);
  auto [cat, cat_during] = measure("catalog_c50", "/api/catalog", 50);
  const int percent_after = state()["flash"].value("percent", 0);

  // The rest of the install, for the peak.
  base::Json done;
  for (;;) {
    done = state();
    if (!done.is_object() || !done["flash"].value("active", false)) break;
    std::this_thread::sleep_for(500ms);
  }
  const double flash_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flash_started).count();
  const double peak = StatusMb(prog, "VmHWM:");
  const double rss = StatusMb(prog, "VmRSS:");
  stop();

  auto line = [&](const std::string& name, const std::string& kind, int connections,
                  const WrkResult& r, bool during, const WrkResult* idle) {
    base::Json j = base::Json::object();
    j["case"] = name;
    j["connections"] = connections;
    j["rps"] = r.rps;
    j["p50_ms"] = r.p50_ms;
    j["p99_ms"] = r.p99_ms;
    if (kind == "state") {
      j["bound_p99_ms"] = kStateP99BoundMs;
      j["ratio"] = r.p99_ms / kStateP99BoundMs;
    } else {
      j["plays"] = kPlays;
      j["catalog_bytes"] = catalog_bytes;
      j["bound_rps"] = kCatalogRpsBound;
      j["ratio"] = r.rps / kCatalogRpsBound;
    }
    if (idle) {
      j["idle_rps"] = idle->rps;
      j["idle_p99_ms"] = idle->p99_ms;
      j["rps_vs_idle"] = idle->rps > 0 ? r.rps / idle->rps : 0;
    }
    j["non_2xx"] = r.non2xx;
    j["flash_writing_throughout"] = during;
    j["peak_rss_mb"] = peak;
    Emit(j);
  };
  line("state_during_flash_c4", "state", 4, st4, st4_during, &idle_state);
  line("catalog_during_flash_c4", "catalog", 4, cat4, cat4_during, &idle_catalog);
  line("state_during_flash_c50", "state", 50, st, st_during, nullptr);
  line("catalog_during_flash_c50", "catalog", 50, cat, cat_during, nullptr);

  base::Json c = base::Json::object();
  c["case"] = "install_peak_rss";
  c["flash_stage"] = done.is_object() ? done["flash"].value("stage", "") : "";
  c["flash_error"] = done.is_object() ? done["flash"].value("error", "") : "";
  c["flash_percent_after_load"] = percent_after;
  c["sync_and_fetch_s"] = synced_s;
  c["flash_s"] = flash_s;
  c["peak_after_mb"] = peaks;
  c["rss_end_mb"] = rss;
  c["peak_rss_mb"] = peak;
  c["bound_mb"] = kPeakRssBoundMb;
  c["ratio"] = peak / kPeakRssBoundMb;
  Emit(c);
  return done.is_object() && done["flash"].value("stage", "") == "done" ? 0 : 1;
}
