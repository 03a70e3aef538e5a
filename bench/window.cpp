// The native window under Xvfb, measured from outside as a user sees it:
//   first_paint  - process start to the first page pixels on the screen (the
//                  window's content differs from its background colour),
//                  over several cold starts of the real program;
//   memory       - resident memory of the program plus its web processes
//                  with a 1,500-play library open in the page (the harness
//                  program in its window, the site fixture in a separate
//                  process that is not counted), RSS and PSS.
// One JSON line per case.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "process.h"
#include "window/rig.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kTitle[] = "AI Velmora 玩法社区";
constexpr uint32_t kBackground = 0x0c0c0d;
constexpr double kFirstPaintBoundS = 1.5;
constexpr double kMemoryBoundMb = 250;
constexpr int kRuns = 5;

// A figure of /proc/PID/FILE ("VmRSS:", "Pss:") in kB.
long ProcKb(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<std::string> Env(const fs::path& home, const std::string& display) {
  return {"DISPLAY=" + display,
          "HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "NO_AT_BRIDGE=1",
          "DBUS_SESSION_BUS_ADDRESS=disabled:",
          "LANG=C.UTF-8"};
}

// Seconds from start to the first pixels of the page, or a negative number
// when it never came.
double FirstPaint(const std::string& display, const fs::path& root, int run) {
  window_test::XView x(display);
  const auto started = Clock::now();
  window_test::Process program(
      {ZEDAD_PROGRAM, "-state-dir", (root / ("state" + std::to_string(run))).string()},
      Env(root / "home", display));
  const auto deadline = started + std::chrono::seconds(30);
  unsigned long id = 0;
  while (Clock::now() < deadline) {
    if (id == 0) {
      auto found = x.Find(kTitle);
      if (found.size() == 1) id = found[0].id;
    }
    // The page's heading sits at the top left; before it paints, the whole
    // window is the background colour.
    if (id != 0 && x.AnyPixelBut(id, 0, 0, 640, 120, kBackground)) {
      return std::chrono::duration<double>(Clock::now() - started).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

}  // namespace

int main() {
  window_test::Xvfb xvfb;
  if (!xvfb.ok()) {
    std::fprintf(stderr, "bench window: Xvfb did not start\n");
    return 1;
  }
  char tmpl[] = "/tmp/zedad-bench-window-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "home");

  // ---- first paint ----
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) times.push_back(FirstPaint(xvfb.display(), root, i));
  const double first = times.front();
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  base::Json paint = base::Json::object();
  paint["case"] = "first_paint";
  paint["runs"] = kRuns;
  paint["first_s"] = first;
  paint["median_s"] = median;
  paint["max_s"] = sorted.back();
  paint["bound_s"] = kFirstPaintBoundS;
  paint["ratio"] = median / kFirstPaintBoundS;
  paint["peak_rss_mb"] = bench::PeakRssMb();
  std::cout << base::EncodeCompact(paint) << std::endl;

  // ---- memory with the library open ----
  window_test::Driver driver(xvfb.display(), Env(root / "home", xvfb.display()));
  const auto started = Clock::now();
  if (!driver.NewSession(HARNESS_SERVER, {"-window", "-automation", "-plays", "1500", "-sync",
                                          "-separate-site", "-root", (root / "work").string()})) {
    return 1;
  }
  const double ready_s = std::chrono::duration<double>(Clock::now() - started).count();
  // The page holds the catalogue as the library browser does, and asks for
  // the state once.
  base::Json held = driver.Exec(R"js(
      const t = document.querySelector('meta[name="vezev-token"]').content;
      return fetch('/api/catalog', {headers: {'X-Zedad-Token': t}}).then(r => r.json())
        .then(c => { window.catalog = c; return fetch('/api/state', {headers: {'X-Zedad-Token': t}}); })
        .then(r => r.json()).then(s => [window.catalog.vezev.length, s.library.vezev]);
    )js");
  const pid_t program = driver.ProgramPid();
  long rss_kb = ProcKb(program, "status", "VmRSS:");
  long pss_kb = ProcKb(program, "smaps_rollup", "Pss:");
  int processes = 1;
  for (pid_t p : window_test::Descendants(program)) {
    if (Comm(p).rfind("WebKit", 0) != 0) continue;  // the site fixture's process
    rss_kb += ProcKb(p, "status", "VmRSS:");
    pss_kb += ProcKb(p, "smaps_rollup", "Pss:");
    ++processes;
  }
  base::Json mem = base::Json::object();
  mem["case"] = "memory_library_open";
  mem["plays"] = held.is_array() ? held[0] : base::Json(nullptr);
  mem["processes"] = processes;
  mem["rss_mb"] = rss_kb / 1024.0;
  mem["pss_mb"] = pss_kb / 1024.0;
  mem["program_rss_mb"] = ProcKb(program, "status", "VmRSS:") / 1024.0;
  mem["start_with_sync_s"] = ready_s;
  mem["bound_mb"] = kMemoryBoundMb;
  mem["ratio"] = rss_kb / 1024.0 / kMemoryBoundMb;
  mem["peak_rss_mb"] = bench::PeakRssMb();
  std::cout << base::EncodeCompact(mem) << std::endl;

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
