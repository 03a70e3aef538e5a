// scripts/bench.sh ble: the Bluetooth bridge over the BlueZ radio, with the
// BlueZ-shaped service on a private D-Bus standing in for BlueZ and a card,
// inside the whole program as the harness builds it (real HTTP).
//
// Cases (one JSON line each):
//   notify_latency  - a notification from the service to the long poll's
//                     reply at the client (p50, p99; bound p99 10 ms)
//   write_roundtrip - POST /api/ble/write of one value, acknowledged by the
//                     service (p50, p99; bound p99 10 ms)
//   state_with_idle_polls - GET /api/state p99 with 100 long polls parked,
//                     beside the same figure with none (bound 5 ms)
//   idle_polls_cpu  - the program's processor time while 100 long polls are
//                     parked and nothing happens (percent of one core)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "ble/bluez_fixture.h"
#include "ble/native/bluez.h"
#include "harness/harness.h"
#include "process.h"

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kBoundMs = 10;
constexpr double kStateP99BoundMs = 5;
const std::string kAdapterAddr = "00:1A:7D:DA:71:13";
const std::string kCardAddr = "58:CF:79:12:34:56";
const std::string kSvc = "0000ffe0-0000-1000-8000-00805f9b34fb";
const std::string kRx = "0000ffe1-0000-1000-8000-00805f9b34fb";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench ble: %s\n", what.c_str());
  std::exit(1);
}

void Line(Json j) {
  j["peak_rss_mb"] = bench::PeakRssMb();
  std::printf("%s\n", base::EncodeCompact(j).c_str());
  std::fflush(stdout);
}

std::vector<double> StateTimes(harness::Client& c, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto r = c.Get("/api/state");
    if (!r.ok() || r->status != 200) Die("state failed");
    out.push_back(Ms(Clock::now() - t0));
  }
  return out;
}

}  // namespace

int main() {
  auto fixture = blesim::BlueZFixture::Start();
  if (!fixture.ok()) Die(fixture.error().message());
  auto& bus = **fixture;
  std::string adapter = bus.AddAdapter("hci0", kAdapterAddr, true);
  std::string card = bus.AddDevice(adapter, kCardAddr, "AI-VELMORA-1234", -45, {kSvc});
  std::string svc = bus.AddService(card, kSvc);
  std::string rx = bus.AddCharacteristic(svc, kRx, {"write", "notify"}, "", 185);

  harness::Options o;
  o.plays = 1;
  o.ble_bus = bus.Address();
  auto h = harness::Harness::Start(o);
  if (!h.ok()) Die(h.error().message());
  harness::Client c(**h);
  auto post = [&](const std::string& op, const Json& body) {
    auto r = c.Post("/api/ble/" + op, body);
    if (!r.ok()) Die(op + ": " + r.error().message());
    return *r;
  };
  const std::string id = native::DeviceID(kAdapterAddr, kCardAddr);
  post("scan", {{"seconds", 10}});
  for (int i = 0; i < 4000; ++i) {
    auto d = c.Get("/api/ble/devices");
    if (d.ok() && d->body.find(id) != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  auto connected = post("connect", {{"id", id}});
  if (connected.status != 200) Die("connect: " + connected.body);
  const int64_t conn = connected.json()["conn"].get<int64_t>();
  post("subscribe", {{"conn", conn}, {"service", kSvc}, {"char", kRx}});

  // notify_latency
  {
    std::vector<double> times;
    int64_t after = 0;
    for (int i = 0; i < 200; ++i) {
      std::promise<Clock::time_point> answered;
      std::thread poll([&] {
        auto r = post("events", {{"conn", conn}, {"after", after}, {"wait", 20}});
        answered.set_value(Clock::now());
        auto ev = r.json()["events"];
        if (ev.empty()) Die("poll answered without the event");
        after = ev.back()["seq"].get<int64_t>();
      });
      std::this_thread::sleep_for(2ms);  // let the poll reach the bridge first
      auto t0 = Clock::now();
      if (!bus.Notify(rx, "n" + std::to_string(i))) Die("not notifying");
      auto t1 = answered.get_future().get();
      poll.join();
      times.push_back(Ms(t1 - t0));
    }
    Line({{"case", "notify_latency"}, {"n", times.size()}, {"p50_ms", Pct(times, 0.5)},
          {"p99_ms", Pct(times, 0.99)}, {"bound_p99_ms", kBoundMs},
          {"ratio", Pct(times, 0.99) / kBoundMs}});
  }

  // write_roundtrip
  {
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      auto r = post("write", {{"conn", conn}, {"service", kSvc}, {"char", kRx},
                              {"data", {base::Base64Encode("w" + std::to_string(i))}}});
      if (r.status != 200) Die("write: " + r.body);
      times.push_back(Ms(Clock::now() - t0));
    }
    Line({{"case", "write_roundtrip"}, {"n", times.size()}, {"p50_ms", Pct(times, 0.5)},
          {"p99_ms", Pct(times, 0.99)}, {"bound_p99_ms", kBoundMs},
          {"ratio", Pct(times, 0.99) / kBoundMs}});
  }

  // state_with_idle_polls and idle_polls_cpu
  {
    // Everything queued so far is read, so the polls below park.
    auto drained = post("events", {{"conn", conn}, {"after", 0}}).json()["events"];
    const int64_t after = drained.empty() ? 0 : drained.back()["seq"].get<int64_t>();
    std::vector<double> idle = StateTimes(c, 300);
    std::vector<std::thread> polls;
    for (int i = 0; i < 100; ++i) {
      polls.emplace_back([&] { post("events", {{"conn", conn}, {"after", after}, {"wait", 25}}); });
    }
    std::this_thread::sleep_for(1s);
    std::vector<double> busy = StateTimes(c, 300);
    Line({{"case", "state_with_idle_polls"}, {"polls", 100}, {"p99_ms", Pct(busy, 0.99)},
          {"idle_p99_ms", Pct(idle, 0.99)}, {"bound_p99_ms", kStateP99BoundMs},
          {"ratio", Pct(busy, 0.99) / kStateP99BoundMs}});
    const double cpu0 = bench::CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    const double cpu = bench::CpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    Line({{"case", "idle_polls_cpu"}, {"polls", 100}, {"cpu_percent", 100 * cpu / wall},
          {"bound_cpu_percent", 1}, {"ratio", 100 * cpu / wall}});
    // The card switches off: every poll answers.
    bus.DropLink(card);
    for (auto& t : polls) t.join();
  }
  return 0;
}
