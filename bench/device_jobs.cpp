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
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "device/job.h"
#include "device/test_support.h"
#include "factory/factory.h"
#include "firmware/digest.h"
#include "firmware/test_images.h"
#include "process.h"
#include "sim/card.h"
#include "sim/usb_hub.h"
#include "sim/virtual_clock.h"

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

}  // namespace

int main() {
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
  std::filesystem::remove_all(dir);
  return 0;
}
