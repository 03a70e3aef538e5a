// Test helpers for module esp (not part of the library).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "esp/loader.h"
#include "sim/card.h"
#include "sim/link.h"
#include "sim/virtual_clock.h"

namespace esp {

// Reaches the loader's internal steps.
struct LoaderPeer {
  static base::Result<std::vector<uint8_t>> readPacket(Loader& l, Duration t) {
    return l.readPacket(t);
  }
  static base::Result<Reply> command(Loader& l, uint8_t op, std::span<const uint8_t> data,
                                     Duration t) {
    return l.command(op, data, 0, t);
  }
  static base::Result<Reply> check(Loader& l, const std::string& what, uint8_t op,
                                   std::span<const uint8_t> data, size_t pos) {
    return l.check(what, op, data, 0, pos, std::chrono::seconds(3));
  }
  static base::Error sync(Loader& l) { return l.sync(); }
};

// A port that hands out scripted reads, one entry per Read call, and then
// silence (advancing the virtual clock by the read timeout).
class ScriptPort final : public Port {
 public:
  explicit ScriptPort(Clock& clock) : clock_(clock) {}
  std::deque<std::vector<uint8_t>> reads;
  std::vector<std::vector<uint8_t>> writes;
  int read_calls = 0;

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++read_calls;
    if (reads.empty()) {
      clock_.Sleep(timeout_);
      return size_t{0};
    }
    auto& r = reads.front();
    const size_t n = std::min(buf.size(), r.size());
    std::copy_n(r.begin(), n, buf.begin());
    r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    if (r.empty()) reads.pop_front();
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    writes.emplace_back(d.begin(), d.end());
    return d.size();
  }
  base::Error SetReadTimeout(Duration t) override {
    timeout_ = t;
    return {};
  }
  base::Error ResetInputBuffer() override {
    ++discards;
    return {};
  }
  base::Error SetDTR(bool on) override {
    dtr_ = on;
    ++line_changes;
    return {};
  }
  base::Error SetRTS(bool) override {
    ++line_changes;
    return {};
  }
  bool DTR() const override { return dtr_; }
  int BaudRate() const override { return baud_; }
  base::Error SetBaudRate(int b) override {
    baud_ = b;
    return {};
  }
  base::Error Close() override { return {}; }
  int discards = 0;
  int line_changes = 0;

 private:
  Clock& clock_;
  Duration timeout_ = std::chrono::milliseconds(100);
  bool dtr_ = false;
  int baud_ = 115200;
};

// A card, a virtual clock and a loader on a simulated cable.
struct SimRig {
  explicit SimRig(sim::CardConfig config = {}, sim::LinkConfig link = {}) : card(config) {
    auto p = sim::OpenPort(card, clock, link);
    port = p.get();
    loader = std::make_unique<Loader>(
        std::move(p), [this](std::string_view l) { log.emplace_back(l); }, clock);
  }
  // Connect into download mode (classic circuit), run the stub, attach 8 MiB.
  base::Error UpToStub() {
    if (auto err = loader->Connect(DefaultResets(false), 3)) return err;
    if (auto err = loader->RunStub()) return err;
    return loader->AttachFlash(card.config().flash_size);
  }
  sim::VirtualClock clock;
  sim::Card card;
  sim::SimPort* port = nullptr;
  std::unique_ptr<Loader> loader;
  std::vector<std::string> log;
};

}  // namespace esp
