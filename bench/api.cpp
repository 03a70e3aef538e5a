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
#include "process.h"

namespace {

using namespace std::chrono_literals;
using bench::ReadLine;
using bench::StatusMb;
using bench::WrkResult;

constexpr int kPlays = 1500;
constexpr double kStateP99BoundMs = 5;
constexpr double kCatalogRpsBound = 2000;
constexpr double kPeakRssBoundMb = 80;
// How long each native picker of the harness keeps its request waiting.
constexpr int kPickerWaitMs = 20000;

void Emit(const base::Json& j) { std::cout << base::EncodeCompact(j) << std::endl; }

}  // namespace

int main() {
  const auto started = std::chrono::steady_clock::now();
  int out_fd = -1;
  pid_t prog = bench::Spawn({HARNESS_SERVER, "-plays", std::to_string(kPlays), "-gallery", "4",
                             "-line", "real", "-separate-site", "-sync", "-fetch",
                             "-picker-wait-ms", std::to_string(kPickerWaitMs)},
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
  // The pages' web view asks for compressed replies, as every browser does.
  const std::vector<std::string> page_headers = {header, "Accept-Encoding: gzip, deflate"};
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
  const WrkResult idle_state = bench::Wrk(base_url + "/api/state", 4, page_headers);
  const WrkResult idle_catalog = bench::Wrk(base_url + "/api/catalog", 4, page_headers);
  peaks["idle_c4"] = StatusMb(prog, "VmHWM:");

  // Four requests that block (pickers a user leaves open) while the pages
  // poll: the state must come as fast as with none pending.
  std::vector<std::thread> blockers;
  for (const char* path :
       {"/api/library/choose", "/api/backup/choose", "/api/file/choose", "/api/image/choose"}) {
    blockers.emplace_back([&client, path] { (void)client.Post(path); });
  }
  std::this_thread::sleep_for(200ms);  // the four are sent and waiting
  const WrkResult blocked_state = bench::Wrk(base_url + "/api/state", 4, page_headers);
  for (auto& t : blockers) t.join();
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
    WrkResult r = bench::Wrk(base_url + path, connections, page_headers);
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
  line("state_with_4_blocking_requests_c4", "state", 4, blocked_state, false, &idle_state);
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
