// device_jobs: whole jobs against the line's own limit.
//
// Each job runs through device::Runner (real connector, loader and jobs) over
// the card simulator with the line-rate model: 460800 baud 8N1 and 1 ms per
// round trip. The simulated line runs on a virtual clock, so job time is the
// exact time the line and protocol would take, independent of this machine's
// load; the host's own cost is reported beside it as cpu_s.
//
// Per case: total job time; the transfer phase (from the first "writing" or
// "backup" stage to "resetting"); the line-rate bound of the bytes that
// crossed the line in that phase (both directions summed, 10 bits per byte at
// the rate in force, so a conservative bound); their ratio; the fixed waits
// outside the transfer phase (connect, reset checks); peak RSS.
// Also: the cost of one port listing through libudev on this machine and
// through the simulated hub.
//
// Waiting for a card, in real time: the time from a card's appearance to the
// job opening its port (median and p99, bound 5 ms), and the processor time
// the waiting job spends while no card comes, each with udev's tty events and
// with the polling fallback. These run the real listing and monitor in a
// child of this program started under umockdev-wrapper: the card is a test
// bed device, plugged at a random moment (0-20 ms) after the job has begun
// waiting, so polling is sampled at every phase of its 15 ms period.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "base/os_error.h"
#include "device/job.h"
#include "device/port_watch.h"
#include "device/test_support.h"
#include "factory/factory.h"
#include "firmware/digest.h"
#include "firmware/test_images.h"
#include "process.h"
#include "sim/card.h"
#include "sim/usb_hub.h"
#include "sim/virtual_clock.h"

#ifdef ZEDAD_UMOCKDEV_WRAPPER
#include <umockdev.h>
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr int kBaud = 460800;
constexpr size_t kImageSize = 2665312;

using bench::CpuSeconds;
using bench::PeakRssMb;

double Seconds(esp::Duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the bytes that cross the line and their time at the rate in force.
class CountingPort final : public esp::Port {
 public:
  CountingPort(std::unique_ptr<esp::Port> inner, double* line_seconds, bool* counting)
      : inner_(std::move(inner)), line_seconds_(line_seconds), counting_(counting) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n.ok()) add(*n);
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    auto n = inner_->Write(data);
    if (n.ok()) add(*n);
    return n;
  }
  base::Error SetReadTimeout(esp::Duration t) override { return inner_->SetReadTimeout(t); }
  base::Error ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  base::Error SetDTR(bool on) override { return inner_->SetDTR(on); }
  base::Error SetRTS(bool on) override { return inner_->SetRTS(on); }
  bool DTR() const override { return inner_->DTR(); }
  int BaudRate() const override { return inner_->BaudRate(); }
  base::Error SetBaudRate(int baud) override { return inner_->SetBaudRate(baud); }
  base::Error Close() override { return inner_->Close(); }

 private:
  void add(size_t n) {
    if (*counting_) *line_seconds_ += static_cast<double>(n) * 10.0 / inner_->BaudRate();
  }
  std::unique_ptr<esp::Port> inner_;
  double* line_seconds_;
  bool* counting_;
};

// The simulator's device environment with every opened port counted.
class CountingEnv final : public device::testing::SimEnv {
 public:
  CountingEnv(sim::UsbHub& hub, esp::Clock& clock, double* line_seconds, bool* counting)
      : SimEnv(hub, clock), line_seconds_(line_seconds), counting_(counting) {}
  base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int baud) override {
    auto port = SimEnv::OpenPort(path, baud);
    if (!port.ok()) return port.error();
    return std::unique_ptr<esp::Port>(
        std::make_unique<CountingPort>(std::move(*port), line_seconds_, counting_));
  }

 private:
  double* line_seconds_;
  bool* counting_;
};

struct Bench {
  sim::VirtualClock clock;
  std::unique_ptr<sim::Card> card;
  sim::UsbHub hub{clock};
  double line_seconds = 0;
  bool counting = false;
  CountingEnv env{hub, clock, &line_seconds, &counting};
  esp::TimePoint transfer_start{}, transfer_end{};

  explicit Bench(sim::CardConfig cfg) : card(std::make_unique<sim::Card>(cfg)) {
    sim::UsbHub::Attachment a;
    a.info.name = "/dev/ttyACM0";
    a.link.model_line_rate = true;
    a.link.latency = 1ms;
    hub.Attach(a, *card);
  }
  ~Bench() { hub.Detach(*card); }

  device::Runner runner() { return device::Runner(env); }

  device::Emit emit() {
    return [this](const device::Event& e) {
      if (e.Type != device::EventType::kStage) return;
      if ((e.Stage == "writing" || e.Stage == "backup") && !counting) {
        counting = true;
        transfer_start = clock.Now();
      }
      if (e.Stage == "resetting" && counting) {
        counting = false;
        transfer_end = clock.Now();
      }
    };
  }
};

void Report(const char* name, Bench& b, esp::Duration total, double cpu, const base::Error& err,
            double mb) {
  const double transfer = Seconds(b.transfer_end - b.transfer_start);
  std::printf(
      "{\"case\":\"%s\",\"ok\":%s,\"mb\":%.3f,\"job_s\":%.3f,\"transfer_s\":%.3f,"
      "\"line_bound_s\":%.3f,\"ratio\":%.3f,\"fixed_waits_s\":%.3f,\"cpu_s\":%.3f,"
      "\"peak_rss_mb\":%.1f%s%s%s}\n",
      name, err ? "false" : "true", mb, Seconds(total), transfer, b.line_seconds,
      b.line_seconds > 0 ? transfer / b.line_seconds : 0.0, Seconds(total) - transfer, cpu,
      PeakRssMb(), err ? ",\"error\":\"" : "", err ? err.message().c_str() : "", err ? "\"" : "");
  std::fflush(stdout);
}

std::string PlayImage() {
  std::string img =
      firmware::testing::Merged(firmware::testing::PlayTable(), firmware::testing::App({256}));
  // Realistic compressibility: machine code of a shared library of this host.
  std::ifstream lib("/usr/lib/x86_64-linux-gnu/libstdc++.so.6", std::ios::binary);
  std::string code((std::istreambuf_iterator<char>(lib)), {});
  img.resize(0x20000, static_cast<char>(0xFF));
  while (img.size() < kImageSize) {
    img += code.empty() ? std::string(4096, 'x') : code.substr(0, kImageSize - img.size());
  }
  img.resize(kImageSize);
  return img;
}

// How a job ended: its code ("not_found" once no card came).
std::string EndCode(const base::Error& err) {
  const std::string code = device::codeOf(err);
  return code.empty() ? err.code() : code;
}

double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// How a job spent its wait for a card: from its first look (its first hint)
// to its end, in wall time and in its own processor time.
struct WaitRun {
  base::Error err;
  double wait_s = 0;
  double cpu_ms = 0;
};

// Starts a backup job that waits for a card over `env`; `waiting` is set once
// it has had its first look.
std::future<WaitRun> StartWaiting(device::Env& env, const base::CancelToken& stop,
                                  esp::Duration timeout, const std::string& dir,
                                  std::promise<void>& waiting) {
  return std::async(std::launch::async, [&env, stop, timeout, dir, &waiting] {
    device::Runner runner(env);
    runner.WaitTimeout = timeout;
    device::Request req;
    req.Command = "backup";
    req.BackupDir = dir;
    bool told = false;
    double cpu0 = 0;
    std::chrono::steady_clock::time_point t0{};
    // Runs on the job's own thread.
    auto emit = [&](const device::Event& e) {
      if (e.Type == device::EventType::kHint && !told) {
        told = true;
        cpu0 = ThreadCpuMs();
        t0 = std::chrono::steady_clock::now();
        waiting.set_value();
      }
    };
    WaitRun r;
    r.err = runner.Restore(base::CancelToken(), req, emit, stop);
    if (!told) {
      waiting.set_value();
      return r;
    }
    r.cpu_ms = ThreadCpuMs() - cpu0;
    r.wait_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  });
}

#ifdef ZEDAD_UMOCKDEV_WRAPPER

constexpr int kSamples = 200;
constexpr auto kIdleWait = std::chrono::seconds(5);

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The system's forms over the test bed: the udev listing (counted), the
// access test, and udev's events when a control file stands for a running
// udev (else no watch: the job polls). The job's first open of a port is
// timed and ends the job.
class BedEnv final : public device::Env {
 public:
  BedEnv(const char* control, base::CancelToken::Cancel stop)
      : control_(control), stop_(std::move(stop)) {}
  base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int) override {
    opened_at = std::chrono::steady_clock::now();
    opened = true;
    stop_();
    return base::OsError("open", path, EIO);
  }
  base::Result<std::vector<device::Candidate>> ListPorts() override {
    ++looks;
    const auto start = std::chrono::steady_clock::now();
    auto got = device::listCandidates();
    if (got.ok() && !got->empty() && !found) {
      found_look = {start, std::chrono::steady_clock::now()};
      found = true;
    }
    return got;
  }
  base::Error CheckAccess(const std::string& path) override { return device::portAccess(path); }
  base::Result<uint64_t> FreeSpace(const std::string& path) override {
    return device::diskFree(path);
  }
  esp::Clock& Clock() override { return esp::SystemClock(); }
  std::unique_ptr<device::PortWatch> WatchPorts() override {
    return device::WatchUdevPorts(control_);
  }
  bool PortSettling(const std::string& path) override {
    return device::UdevPortSettling(path, control_);
  }

  std::atomic<bool> opened{false};
  std::chrono::steady_clock::time_point opened_at{};
  // The first look that listed the card: its start and end.
  std::atomic<bool> found{false};
  std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>
      found_look{};
  std::atomic<int> looks{0};

 private:
  const char* control_;
  base::CancelToken::Cancel stop_;
};

// Puts the card's devices into the test bed as the kernel has them once
// plugged (the USB device, its interface, the tty), without announcing them;
// answers the tty's device path.
std::string AddCard(UMockdevTestbed* bed) {
  gchar* usb = umockdev_testbed_add_device(
      bed, "usb", "1-1", nullptr, "idVendor", "303a", "idProduct", "1001", "product",
      "USB JTAG/serial debug unit", nullptr, "DEVTYPE", "usb_device", nullptr);
  gchar* iface = umockdev_testbed_add_device(bed, "usb", "1-1:1.0", usb, nullptr, "DEVTYPE",
                                             "usb_interface", nullptr);
  gchar* tty = umockdev_testbed_add_device(bed, "tty", "ttyACM0", iface, nullptr, "DEVNAME",
                                           "/dev/ttyACM0", nullptr);
  std::string path = tty ? tty : "";
  g_free(tty);
  g_free(iface);
  g_free(usb);
  return path;
}

// The child's peak resident set (getrusage's figure carries the parent's
// over the exec).
double ChildPeakMb() { return bench::StatusMb(::getpid(), "VmHWM:"); }

// The child's cases: run under umockdev-wrapper.
int WaitingCases(const std::string& dir) {
  const std::string control = dir + "/udev-control";
  std::ofstream(control).put('\n');
  const std::string missing = dir + "/no-udev/control";
  struct Mode {
    const char* name;
    const char* control;
  };
  const Mode modes[] = {{"udev_events", control.c_str()}, {"polling", missing.c_str()}};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> offset_us(0, 20000);
  for (const Mode& mode : modes) {
    // From the card's appearance: to the job's open (the figure), and its
    // parts: to the start of the look that listed the card (negative when a
    // look that began earlier caught it), that look, and from its end to the
    // open (access test and the open itself); and how long the test bed took
    // to deliver udev's announcement.
    std::vector<double> latency, announce, wake, look, open;
    int missed = 0;
    for (int i = 0; i < kSamples; ++i) {
      // A new test bed each time: removed devices leave traces in one that
      // slow its listing down sample after sample.
      UMockdevTestbed* bed = umockdev_testbed_new();
      auto [stop, fire] = base::CancelToken::WithCancel();
      BedEnv env(mode.control, fire);
      std::promise<void> waiting;
      auto job = StartWaiting(env, stop, std::chrono::seconds(30), dir + "/backups", waiting);
      waiting.get_future().wait();
      // Sampling the phase of the job's waits, not a synchronisation.
      std::this_thread::sleep_for(std::chrono::microseconds(offset_us(rng)));
      // The card is in sysfs from here (a polling look can list it), and
      // udev announces it at once.
      const std::string tty = AddCard(bed);
      const auto t0 = std::chrono::steady_clock::now();
      umockdev_testbed_uevent(bed, tty.c_str(), "add");
      const auto announced = std::chrono::steady_clock::now();
      job.get();
      g_object_unref(bed);
      if (!env.opened || !env.found) {
        ++missed;
        continue;
      }
      latency.push_back(Ms(env.opened_at - t0));
      announce.push_back(Ms(announced - t0));
      wake.push_back(Ms(env.found_look.first - t0));
      look.push_back(Ms(env.found_look.second - env.found_look.first));
      open.push_back(Ms(env.opened_at - env.found_look.second));
    }
    const double median = Percentile(latency, 0.5);
    std::printf(
        "{\"case\":\"card_appearance_%s\",\"samples\":%zu,\"missed\":%d,\"median_ms\":%.3f,"
        "\"p99_ms\":%.3f,\"max_ms\":%.3f,\"bound_ms\":5.0,\"ratio\":%.3f,"
        "\"parts_median_ms\":{\"to_look\":%.3f,\"look\":%.3f,\"to_open\":%.3f,"
        "\"announce\":%.3f},"
        "\"peak_rss_mb\":%.1f}\n",
        mode.name, latency.size(), missed, median, Percentile(latency, 0.99),
        Percentile(latency, 1.0), median / 5.0, Percentile(wake, 0.5), Percentile(look, 0.5),
        Percentile(open, 0.5), Percentile(announce, 0.5), ChildPeakMb());
    std::fflush(stdout);
  }
  UMockdevTestbed* bed = umockdev_testbed_new();
  // Polling first: it is the peer the events are compared with.
  double polling_cpu_per_s = 0;
  for (int m = 1; m >= 0; --m) {
    const Mode& mode = modes[m];
    auto [stop, fire] = base::CancelToken::WithCancel();
    BedEnv env(mode.control, fire);
    std::promise<void> waiting;
    auto job = StartWaiting(env, stop, kIdleWait, dir + "/backups", waiting);
    const WaitRun r = job.get();
    const double per_s = r.cpu_ms / r.wait_s;
    if (m == 1) polling_cpu_per_s = per_s;
    std::printf(
        "{\"case\":\"waiting_cpu_%s\",\"ended\":\"%s\",\"wait_s\":%.2f,\"cpu_ms\":%.3f,"
        "\"cpu_ms_per_s\":%.4f,\"looks\":%d,\"peer\":\"waiting_cpu_polling\",\"ratio\":%.4f,"
        "\"peak_rss_mb\":%.1f}\n",
        mode.name, EndCode(r.err).c_str(), r.wait_s, r.cpu_ms, per_s, env.looks.load(),
        polling_cpu_per_s > 0 ? per_s / polling_cpu_per_s : 0.0, ChildPeakMb());
    std::fflush(stdout);
  }
  g_object_unref(bed);
  return 0;
}

// Runs this program's waiting cases under umockdev-wrapper and waits for it.
void RunWaitingCases(const std::string& dir) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<std::string> args = {ZEDAD_UMOCKDEV_WRAPPER, self, "--waiting", dir};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  ::waitpid(pid, &status, 0);
}

#endif  // ZEDAD_UMOCKDEV_WRAPPER

}  // namespace

int main(int argc, char** argv) {
#ifdef ZEDAD_UMOCKDEV_WRAPPER
  if (argc == 3 && std::strcmp(argv[1], "--waiting") == 0) return WaitingCases(argv[2]);
#else
  (void)argc;
  (void)argv;
#endif
  char tmpl[] = "/tmp/zedad-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  {  // 8 MiB backup first, so its peak RSS is its own.
    sim::CardConfig cfg = sim::CardConfig::WithFlashMiB(8);
    cfg.usb_jtag = true;
    Bench b(cfg);
    device::Request req;
    req.Command = "backup";
    req.BackupDir = dir + "/backup";
    const double cpu0 = CpuSeconds();
    const auto t0 = b.clock.Now();
    auto err = b.runner().Restore(base::CancelToken(), req, b.emit(), base::CancelToken());
    Report("backup_8mib", b, b.clock.Now() - t0, CpuSeconds() - cpu0, err, 8.0);
  }
  {
    sim::CardConfig cfg = sim::CardConfig::WithFlashMiB(8);
    cfg.usb_jtag = true;
    Bench b(cfg);
    const std::string img = PlayImage();
    const std::string path = dir + "/play.bin";
    std::ofstream(path, std::ios::binary) << img;
    device::Request req;
    req.Port = "/dev/ttyACM0";
    req.Image = path;
    req.SHA256 = firmware::Sha256Hex(img);
    req.Size = static_cast<int64_t>(img.size());
    req.Baud = kBaud;
    req.BackupDir = dir + "/backup";
    const double cpu0 = CpuSeconds();
    const auto t0 = b.clock.Now();
    auto err = b.runner().Flash(base::CancelToken(), req, b.emit());
    Report("play_install_2.6mb", b, b.clock.Now() - t0, CpuSeconds() - cpu0, err,
           static_cast<double>(img.size()) / 1e6);
  }
  {
    sim::CardConfig cfg = sim::CardConfig::WithFlashMiB(8);
    cfg.usb_jtag = true;
    Bench b(cfg);
    auto fw = factory::Extract(dir + "/state");
    device::Request req;
    req.FirmwareDir = fw.ok() ? *fw : dir;
    req.BackupDir = dir + "/restore";
    req.FullBackup = true;
    const double cpu0 = CpuSeconds();
    const auto t0 = b.clock.Now();
    auto err = b.runner().Restore(base::CancelToken(), req, b.emit(), base::CancelToken());
    Report("factory_restore_full_backup", b, b.clock.Now() - t0, CpuSeconds() - cpu0, err, 8.0);
  }
  {  // One port listing: libudev on this machine, and the simulated hub.
    constexpr int kRounds = 2000;
    size_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto got = device::listCandidates();
      if (got.ok()) found = got->size();
    }
    const double udev_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
        kRounds;
    std::printf(
        "{\"case\":\"port_listing_udev\",\"ports\":%zu,\"mean_ms\":%.4f,\"bound_ms\":2.0,"
        "\"ratio\":%.4f,\"peak_rss_mb\":%.1f}\n",
        found, udev_ms, udev_ms / 2.0, PeakRssMb());
  }
  {  // The waiting job on this machine's own port list, for comparison with
     // the test bed's figures (where no udev runs, the system form polls).
    std::promise<void> waiting;
    auto job = StartWaiting(device::SystemEnv(), base::CancelToken(), std::chrono::seconds(5),
                            dir + "/idle", waiting);
    const WaitRun r = job.get();
    const bool watching =
        device::PortWaiter(device::SystemEnv(), std::chrono::milliseconds(15), base::CancelToken())
            .Watching();
    std::printf(
        "{\"case\":\"waiting_cpu_system\",\"watching\":%s,\"ended\":\"%s\",\"wait_s\":%.2f,"
        "\"cpu_ms\":%.2f,\"cpu_ms_per_s\":%.3f,\"peer\":\"one core\",\"ratio\":%.5f,"
        "\"peak_rss_mb\":%.1f}\n",
        watching ? "true" : "false", EndCode(r.err).c_str(), r.wait_s, r.cpu_ms,
        r.cpu_ms / r.wait_s, r.cpu_ms / r.wait_s / 1000.0, PeakRssMb());
    std::fflush(stdout);
  }
#ifdef ZEDAD_UMOCKDEV_WRAPPER
  RunWaitingCases(dir);
#endif
  std::filesystem::remove_all(dir);
  return 0;
}
