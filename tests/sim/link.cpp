/*
 * Link carries bytes between a Card and a host SimPort. Bytes the card emits go through the drop,
 * corrupt and garble steps into a queue of timed chunks, and TakeReady hands them out once their
 * USB packet is complete by the given time. HostWrite applies the same steps the other way and
 * delivers bytes to the card after their wire time plus half the latency. SimPort owns a shared
 * Link and checks for close or unplug before each operation. Read loops on the link's clock until
 * data arrives, the timeout passes or an error appears, and Close from another thread wakes a Read
 * waiting on the system clock.
 */
#include "sim/link.h"

#include <cerrno>

#include "base/os_error.h"
#include "esp/serial_port.h"

namespace sim {

Link::Link(Card& card, esp::Clock& clock, LinkConfig config)
    : card_(card), clock_(clock), config_(config) {
  card_.SetOutput(this);
}

// Detaches only if the card still points here, so a newer Link made for the same card keeps
// receiving its output.
Link::~Link() {
  if (card_.output() == this) card_.SetOutput(nullptr);
}

// Only clears the flag: queued bytes stay, but from now on every SimPort call fails through Check
// with EIO.
void Link::Unplug() { plugged_ = false; }

// Ten bit times per byte, and zero without the model or with a non-positive baud, which also
// avoids dividing by zero; at 115200 baud the quotient is 86805.
Duration Link::ByteTime() const {
  if (!config_.model_line_rate || host_baud <= 0) return Duration::zero();
  return Duration(10'000'000'000LL / host_baud);
}

void Link::Emit(TimePoint at, std::vector<uint8_t> bytes) {
  // Fault indices come from the running count, which advances for dropped bytes too, so they count
  // every byte since the link was made; a corrupted byte is inverted before any garbling.
  const bool garbled = card_.uart_baud() != host_baud;
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    const uint64_t i = sent_to_host_++;
    if (faults_.drop_to_host.count(i)) continue;
    if (faults_.corrupt_to_host.count(i)) b = static_cast<uint8_t>(~b);
    out.push_back(garbled ? Garble(b) : b);
  }
  if (out.empty()) return;
  Chunk c;
  c.byte_time = ByteTime();
  // A chunk starts half a latency after emission, but never before the previous chunk's last byte,
  // so chunks go out one after another; 3 bytes at 86805 per byte leave the line busy until start
  // plus 260415.
  c.start = std::max(at + config_.latency / 2, to_host_free_);
  to_host_free_ = c.ReadyAt(out.size() - 1);
  c.bytes = std::move(out);
  to_host_.push_back(std::move(c));
}

void Link::HostWrite(std::span<const uint8_t> bytes, TimePoint now) {
  const bool garbled = card_.uart_baud() != host_baud;
  std::vector<uint8_t> in;
  in.reserve(bytes.size());
  for (uint8_t b : bytes) {
    const uint64_t i = sent_to_chip_++;
    if (faults_.drop_to_chip.count(i)) continue;
    if (faults_.corrupt_to_chip.count(i)) b = static_cast<uint8_t>(~b);
    in.push_back(garbled ? Garble(b) : b);
  }
  // Wire time counts every byte handed in, dropped ones included, and the card gets the batch,
  // even an empty one, half a latency after the last byte ends.
  const TimePoint start = std::max(now, to_chip_free_);
  to_chip_free_ = start + ByteTime() * static_cast<int64_t>(bytes.size());
  card_.Receive(in, to_chip_free_ + config_.latency / 2);
}

// Advancing the card first lets any output due by now reach to_host_ before copying. Only fully
// consumed chunks are popped; a partly read one stays at the front with pos kept. With the model,
// a 100-byte chunk shows bytes 0–63 at ReadyAt(63) and bytes 64–99 at ReadyAt(99).
size_t Link::TakeReady(std::span<uint8_t> buf, TimePoint now) {
  card_.AdvanceTo(now);
  size_t n = 0;
  while (n < buf.size() && !to_host_.empty()) {
    Chunk& c = to_host_.front();
    while (n < buf.size() && c.pos < c.bytes.size() && c.VisibleAt(c.pos, UsbPacket()) <= now) {
      buf[n++] = c.bytes[c.pos++];
    }
    if (c.pos < c.bytes.size()) break;
    to_host_.pop_front();
  }
  return n;
}

// Only the front chunk is checked, since chunks start in order and none can become visible before
// it.
std::optional<TimePoint> Link::NextWake() const {
  std::optional<TimePoint> next = card_.NextEvent();
  if (!to_host_.empty()) {
    const Chunk& c = to_host_.front();
    const TimePoint t = c.VisibleAt(c.pos, UsbPacket());
    if (!next || t < *next) next = t;
  }
  return next;
}

// A round that fills the whole buffer may have left more, so it repeats; a short round means
// nothing more is ready at `now`.
void Link::DiscardReady(TimePoint now) {
  std::vector<uint8_t> sink(65536);
  while (TakeReady(sink, now) == sink.size()) {
  }
}

// opened_ is the zero point for line_log times.
SimPort::SimPort(std::shared_ptr<Link> link, std::string name, int baud)
    : link_(std::move(link)), name_(std::move(name)), opened_(link_->clock().Now()) {
  link_->host_baud = baud;
  // Opening a port leaves both lines off.
  link_->SetHostLines(false, false, opened_);
}

// Close is idempotent, so a destructor after an explicit Close does nothing more.
SimPort::~SimPort() { (void)Close(); }

// A closed port reports closed even if the cable is also gone.
base::Error SimPort::Check(std::string_view op) const {
  if (closed_.load()) return base::Error::Wrap(std::string(op) + " " + name_, esp::kErrPortClosed);
  if (!link_->plugged()) return base::OsError(op, name_, EIO);
  return {};
}

// Only on the system clock is the wait a condition wait that Close can cut short; any other clock
// is slept through its own Sleep.
void SimPort::Wait(Duration d) {
  if (d <= Duration::zero()) return;
  if (&link_->clock() == &esp::SystemClock()) {
    const auto until = std::chrono::steady_clock::now() + d;
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return closed_.load(); });
  } else {
    link_->clock().Sleep(d);
  }
}

// The deadline is fixed on entry. Each pass sleeps until the next wake if it comes first, else
// until the deadline, then rechecks for close or unplug; a timeout returns 0, not an error.
base::Result<size_t> SimPort::Read(std::span<uint8_t> buf) {
  if (auto err = Check("read")) return err;
  esp::Clock& clock = link_->clock();
  const TimePoint deadline = clock.Now() + read_timeout_;
  for (;;) {
    const TimePoint now = clock.Now();
    const size_t n = link_->TakeReady(buf, now);
    if (n > 0) return n;
    if (now >= deadline) return size_t{0};
    TimePoint until = deadline;
    if (auto wake = link_->NextWake(); wake && *wake > now && *wake < deadline) until = *wake;
    Wait(until - now);
    if (auto err = Check("read")) return err;
  }
}

base::Result<size_t> SimPort::Write(std::span<const uint8_t> data) {
  if (auto err = Check("write")) return err;
  auto& f = link_->faults();
  // With a limit of 10, 7 sent and 5 more given, part is 3: those go out, then the cable is pulled
  // and the write fails. Reaching the limit exactly also unplugs, and min makes part 0 once sent
  // already exceeds it.
  if (f.unplug_after_host_bytes) {
    const uint64_t sent = link_->bytes_to_chip();
    if (sent + data.size() >= *f.unplug_after_host_bytes) {
      const size_t part = static_cast<size_t>(*f.unplug_after_host_bytes -
                                              std::min(sent, *f.unplug_after_host_bytes));
      link_->HostWrite(data.first(part), link_->clock().Now());
      link_->Unplug();
      return base::OsError("write", name_, EIO);
    }
  }
  link_->HostWrite(data, link_->clock().Now());
  return data.size();
}

// No Check: the timeout can be set even on a closed or unplugged port.
base::Error SimPort::SetReadTimeout(Duration timeout) {
  read_timeout_ = timeout;
  return {};
}

base::Error SimPort::ResetInputBuffer() {
  if (auto err = Check("discard input")) return err;
  link_->DiscardReady(link_->clock().Now());
  return {};
}

// Both current levels are logged and forwarded together, so each entry shows the full line state
// after the change.
base::Error SimPort::SetDTR(bool on) {
  if (auto err = Check("set DTR")) return err;
  dtr_ = on;
  const TimePoint now = link_->clock().Now();
  line_log_.push_back({now - opened_, dtr_, rts_});
  link_->SetHostLines(dtr_, rts_, now);
  return {};
}

base::Error SimPort::SetRTS(bool on) {
  if (auto err = Check("set RTS")) return err;
  rts_ = on;
  const TimePoint now = link_->clock().Now();
  line_log_.push_back({now - opened_, dtr_, rts_});
  link_->SetHostLines(dtr_, rts_, now);
  return {};
}

base::Error SimPort::SetBaudRate(int baud) {
  if (auto err = Check("set baud rate")) return err;
  // Only the host side changes; if it differs from the card's UART baud, bytes are garbled both
  // ways.
  if (baud <= 0) return base::OsError("set baud rate", name_, EINVAL);
  link_->host_baud = baud;
  return {};
}

base::Error SimPort::Close() {
  {
    // Setting the flag under mu_ keeps a waiter from missing it between its predicate check and
    // its sleep; only the first Close notifies.
    std::lock_guard lock(mu_);
    if (closed_.exchange(true)) return {};
  }
  cv_.notify_all();
  return {};
}

// Each call makes its own Link on the card under a fixed name.
std::unique_ptr<SimPort> OpenPort(Card& card, esp::Clock& clock, LinkConfig config, int baud) {
  auto link = std::make_shared<Link>(card, clock, config);
  return std::make_unique<SimPort>(std::move(link), "/dev/ttySIM0", baud);
}

}  // namespace sim
