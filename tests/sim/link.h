// The cable between host and card: a Port on the host side, a Card on the
// other, with an optional line-rate model and faults of the line itself.
//
// Line-rate model: each byte takes 10 bit times at the host port's baud rate
// in each direction, and `latency` (one round trip) is split evenly between
// the two directions. The host sees received bytes in groups of up to 64
// (one USB bulk packet), as a USB serial adapter hands them over. Without the
// model, bytes arrive at once.
//
// When the host port's baud rate differs from the chip UART's, every byte is
// garbled in both directions, as a real UART would see it.
//
// Threads: a SimPort belongs to one task, except Close, which may come from
// any thread and wakes a blocked Read. Link state is only touched by the
// task using the port (and by the bus owner between operations).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "esp/port.h"
#include "sim/card.h"

namespace sim {

struct LinkConfig {
  bool model_line_rate = false;
  Duration latency = Duration::zero();  // per round trip
};

struct LinkFaults {
  // Byte indices (counted from 0 since the link was made) to drop or flip.
  std::set<uint64_t> drop_to_chip, corrupt_to_chip, drop_to_host, corrupt_to_host;
  // The cable is pulled once this many host bytes have gone out.
  std::optional<uint64_t> unplug_after_host_bytes;
};

class Link final : public Output {
 public:
  Link(Card& card, esp::Clock& clock, LinkConfig config = {});
  ~Link() override;

  Card& card() { return card_; }
  esp::Clock& clock() { return clock_; }
  LinkFaults& faults() { return faults_; }
  bool plugged() const { return plugged_.load(); }
  void Unplug();

  // Bytes on the wire so far, each direction.
  uint64_t bytes_to_chip() const { return sent_to_chip_; }
  uint64_t bytes_to_host() const { return sent_to_host_; }

  // Card side.
  void Emit(TimePoint at, std::vector<uint8_t> bytes) override;

  // Host side (used by SimPort).
  void HostWrite(std::span<const uint8_t> bytes, TimePoint now);
  // Moves bytes that have arrived by `now` into buf; returns the count.
  size_t TakeReady(std::span<uint8_t> buf, TimePoint now);
  // When the next byte will be ready or the card has something to do.
  std::optional<TimePoint> NextWake() const;
  void DiscardReady(TimePoint now);
  void SetHostLines(bool dtr, bool rts, TimePoint now) { card_.SetLines(dtr, rts, now); }
  int host_baud = 115200;

 private:
  struct Chunk {
    TimePoint start;
    Duration byte_time;
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    TimePoint ReadyAt(size_t i) const { return start + byte_time * static_cast<int64_t>(i + 1); }
    // When byte i becomes visible to the host: with its USB packet.
    TimePoint VisibleAt(size_t i, size_t packet) const {
      if (packet <= 1) return ReadyAt(i);
      return ReadyAt(std::min(bytes.size() - 1, (i / packet) * packet + packet - 1));
    }
  };
  Duration ByteTime() const;
  size_t UsbPacket() const { return config_.model_line_rate ? 64 : 1; }
  uint8_t Garble(uint8_t b) const { return static_cast<uint8_t>(b ^ 0x5A); }

  Card& card_;
  esp::Clock& clock_;
  LinkConfig config_;
  LinkFaults faults_;
  std::atomic<bool> plugged_{true};
  std::deque<Chunk> to_host_;
  TimePoint to_host_free_{};
  TimePoint to_chip_free_{};
  uint64_t sent_to_chip_ = 0;
  uint64_t sent_to_host_ = 0;
};

// The host's view of a Link.
class SimPort final : public esp::Port {
 public:
  SimPort(std::shared_ptr<Link> link, std::string name, int baud);
  ~SimPort() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Error SetReadTimeout(Duration timeout) override;
  base::Error ResetInputBuffer() override;
  base::Error SetDTR(bool on) override;
  base::Error SetRTS(bool on) override;
  bool DTR() const override { return dtr_; }
  bool RTS() const { return rts_; }
  int BaudRate() const override { return link_->host_baud; }
  base::Error SetBaudRate(int baud) override;
  base::Error Close() override;

  Link& link() { return *link_; }
  // Every DTR/RTS level change, for tests of reset sequences.
  struct LineEvent {
    Duration at;  // since the port was opened
    bool dtr, rts;
  };
  const std::vector<LineEvent>& line_log() const { return line_log_; }

 private:
  base::Error Check(std::string_view op) const;
  void Wait(Duration d);

  std::shared_ptr<Link> link_;
  std::string name_;
  TimePoint opened_;
  bool dtr_ = false, rts_ = false;
  Duration read_timeout_ = std::chrono::milliseconds(100);
  std::vector<LineEvent> line_log_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Opens a host port straight onto `card` (no bus): the usual test set-up.
std::unique_ptr<SimPort> OpenPort(Card& card, esp::Clock& clock, LinkConfig config = {},
                                  int baud = 115200);

}  // namespace sim
