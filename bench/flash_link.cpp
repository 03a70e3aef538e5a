// flash_link: how close the loader gets to the serial line's own limit.
//
// Over the card simulator with the line-rate model (460800 baud 8N1, 1 ms per
// round trip, real time): write a 2,665,312-byte image and read 8 MiB back.
// For each case: wall time, the line-rate bound (bytes on the wire after
// compression and framing × 10 bits ÷ baud, plus one round trip per block
// and per surrounding command), their ratio, host CPU seconds per MB and
// peak RSS. The image is the start of an x86-64 shared library of this
// machine (realistic compressibility); the path is printed.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "esp/loader.h"
#include "process.h"
#include "sim/card.h"
#include "sim/link.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBaud = 460800;
constexpr auto kRoundTrip = std::chrono::milliseconds(1);
constexpr size_t kImageSize = 2665312;

using bench::CpuSeconds;
using bench::PeakRssMb;

std::pair<std::vector<uint8_t>, std::string> LoadImage() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/bin/cmake",
                           "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    if (data.size() >= kImageSize) {
      data.resize(kImageSize);
      return {std::move(data), path};
    }
  }
  std::fprintf(stderr, "flash_link: no binary of %zu bytes found\n", kImageSize);
  std::exit(1);
}

struct Measure {
  Clock::time_point wall0 = Clock::now();
  double cpu0 = CpuSeconds();
  uint64_t wire0;
  sim::Link& link;
  explicit Measure(sim::Link& l) : wire0(l.bytes_to_chip() + l.bytes_to_host()), link(l) {}

  void Print(const char* name, uint64_t bytes, uint64_t round_trips, const std::string& content) {
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    const double cpu = CpuSeconds() - cpu0;
    const uint64_t wire = link.bytes_to_chip() + link.bytes_to_host() - wire0;
    const double bound =
        static_cast<double>(wire) * 10.0 / kBaud +
        static_cast<double>(round_trips) * std::chrono::duration<double>(kRoundTrip).count();
    std::printf(
        "{\"case\":\"%s\",\"bytes\":%llu,\"wall_s\":%.3f,\"bound_s\":%.3f,\"ratio\":%.4f,"
        "\"wire_bytes\":%llu,\"round_trips\":%llu,\"cpu_s_per_mb\":%.4f,\"peak_rss_mb\":%.1f,"
        "\"baud\":%d,\"round_trip_ms\":%.1f,\"content\":\"%s\"}\n",
        name, static_cast<unsigned long long>(bytes), wall, bound, wall / bound,
        static_cast<unsigned long long>(wire), static_cast<unsigned long long>(round_trips),
        cpu / (static_cast<double>(bytes) / 1e6), PeakRssMb(), kBaud,
        std::chrono::duration<double, std::milli>(kRoundTrip).count(), content.c_str());
    std::fflush(stdout);
  }
};

void Fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "flash_link: %s: %s\n", what, err.message().c_str());
  std::exit(1);
}

}  // namespace

int main() {
  // Sleep precisely: the simulated line wakes the reader once per USB packet.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  auto [image, content] = LoadImage();

  sim::Card card;  // 8 MiB, classic auto-reset circuit
  sim::LinkConfig line;
  line.model_line_rate = true;
  line.latency = kRoundTrip;
  auto port = sim::OpenPort(card, esp::SystemClock(), line, 115200);
  sim::Link& link = port->link();
  esp::Loader loader(std::move(port));
  if (auto err = loader.Connect(esp::DefaultResets(false), 3)) Fail("connect", err);
  if (auto err = loader.RunStub()) Fail("stub", err);
  auto id = loader.FlashSize();
  if (!id.ok()) Fail("flash size", id.error());
  if (auto err = loader.AttachFlash(id->size)) Fail("attach", err);
  if (auto err = loader.ChangeBaud(kBaud)) Fail("baud", err);

  {
    // Blocks are known only after compression; count them the loader's way.
    std::vector<uint8_t> z(compressBound(static_cast<uLong>(image.size())));
    uLongf zn = z.size();
    compress2(z.data(), &zn, image.data(), static_cast<uLong>(image.size()), 9);
    const uint64_t blocks = (zn + 0x3FFF) / 0x4000;
    Measure m(link);
    if (auto err = loader.WriteFlash({{0x10000, image}})) Fail("write", err);
    // + begin, MD5 and end commands.
    m.Print("write_2665312", image.size(), blocks + 3, content);
  }
  {
    constexpr uint32_t kRead = 8u << 20;
    Measure m(link);
    auto back = loader.ReadFlash(0, kRead);
    if (!back.ok()) Fail("read", back.error());
    if (!std::equal(image.begin(), image.end(), back->begin() + 0x10000)) {
      std::fprintf(stderr, "flash_link: read back differs from the written image\n");
      return 1;
    }
    // + the read command.
    m.Print("read_8MiB", kRead, kRead / 0x1000 + 1, "flash after the write");
  }
  return 0;
}
