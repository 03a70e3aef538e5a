/*
 * Drives the chip's serial bootloader protocol over a Port. Requests are built, SLIP-framed and
 * written, and answers are read back through a SLIP decoder until a frame parses as a response to
 * the same opcode. readPacket, command, response and check stack up: framing under a deadline,
 * pairing an answer with its request, then a status check under a named error. Connect resets and
 * syncs; afterConnect then records whether a stub answered, or on USB serial/JTAG turns the
 * watchdogs off with register writes. decoder_ and read_buf_ persist across calls, so bytes left
 * over after one frame feed the next read.
 */
#include "esp/loader.h"

#include <cstdarg>

#include "base/format.h"
#include "esp/format.h"
#include "esp/target_esp32c3.h"

namespace esp {

using std::chrono::milliseconds;

namespace {
// Time-out for each register read or write.
constexpr Duration kDefaultTimeout = std::chrono::seconds(3);
// Wait for each sync answer or echo; with 5 syncs per attempt it bounds a silent attempt.
constexpr Duration kSyncTimeout = milliseconds(100);
// Longest single port read, so the deadline is rechecked at least every 100 ms.
constexpr Duration kMaxReadSlice = milliseconds(100);
// Size of read_buf_, the most bytes one port read can return.
constexpr size_t kReadChunk = 8192;
}  // namespace

Loader::Loader(std::unique_ptr<Port> port, LogFn log, Clock& clock)
    : port_(std::move(port)), log_(std::move(log)), clock_(clock), read_buf_(kReadChunk) {}

std::unique_ptr<Loader> New(std::unique_ptr<Port> port, Loader::LogFn log) {
  return std::make_unique<Loader>(std::move(port), std::move(log));
}

void Loader::logf(const char* fmt, ...) {
  // With no log function the line is not even formatted.
  if (!log_) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = base::VStrFormat(fmt, ap);
  va_end(ap);
  log_(line);
}

// Returns the next whole SLIP frame, draining frames the decoder already holds before reading, so
// two frames in one read cost one port read. A frame cut off by the deadline stays in the decoder
// and the next call finishes it. Decoder errors such as a bad escape are returned unchanged.
base::Result<std::vector<uint8_t>> Loader::readPacket(Duration timeout) {
  const TimePoint deadline = clock_.Now() + timeout;
  for (;;) {
    auto next = decoder_.Next();
    if (!next.ok()) return next.error();
    if (next->has_value()) return std::move(**next);
    const TimePoint now = clock_.Now();
    if (now >= deadline) return base::Error::New("timed out waiting for the chip");
    Duration left = deadline - now;
    // For example, a 3 s time-out on a silent line becomes 30 reads of 100 ms.
    if (left > kMaxReadSlice) left = kMaxReadSlice;
    if (auto err = port_->SetReadTimeout(left)) return err;
    auto n = port_->Read(read_buf_);
    if (!n.ok()) return n.error();
    // Only the n bytes actually read are fed to the decoder.
    decoder_.Append(std::span<const uint8_t>(read_buf_.data(), *n));
  }
}

base::Error Loader::writePacket(std::span<const uint8_t> packet) {
  auto frame = SlipEncode(packet);
  auto n = port_->Write(frame);
  return n.ok() ? base::Error() : n.error();
}

base::Result<Reply> Loader::command(uint8_t opcode, std::span<const uint8_t> data,
                                    uint32_t checksum_word, Duration timeout) {
  auto packet = BuildRequest(opcode, data, checksum_word);
  if (auto err = writePacket(packet)) return err;
  return response(opcode, timeout);
}

// Reads up to 100 frames. Frames that do not parse and answers to other opcodes are skipped, but
// an answer that reports the command as unsupported flushes input and ends the wait. Opcode 0
// accepts any response, as the sync echoes need. The deadline restarts for each frame, and the
// first silent wait ends the loop with the time-out error.
base::Result<Reply> Loader::response(uint8_t opcode, Duration timeout) {
  for (int i = 0; i < 100; ++i) {
    auto frame = readPacket(timeout);
    if (!frame.ok()) return frame.error();
    auto r = ParseResponse(*frame);
    if (!r) continue;
    if (opcode == 0 || r->opcode == opcode) return Reply{r->value, std::move(r->data)};
    if (IsUnsupportedReply(*r)) {
      flushInput();
      return base::Error::New(Format("command 0x%02x is not supported", opcode));
    }
  }
  return base::Error::New(Format("no response to command 0x%02x", opcode));
}

base::Result<Reply> Loader::check(const std::string& what, uint8_t opcode,
                                  std::span<const uint8_t> data, uint32_t checksum_word,
                                  size_t status_pos, Duration timeout) {
  auto reply = command(opcode, data, checksum_word, timeout);
  // Transport errors become "<what>: <cause>"; a reply that did arrive goes to CheckStatus, which
  // builds its own message.
  if (!reply.ok()) return base::Error::Wrap(what, reply.error());
  Response r{opcode, reply->value, std::move(reply->data)};
  return CheckStatus(what, r, status_pos);
}

void Loader::flushInput() {
  (void)port_->ResetInputBuffer();
  decoder_.Reset();
}

base::Error Loader::sync() {
  std::vector<uint8_t> data = {0x07, 0x07, 0x12, 0x20};
  // Pads the four leading bytes with 0x55 to 36 bytes of data.
  data.resize(36, 0x55);
  auto first = command(kOpSync, data, 0, kSyncTimeout);
  if (!first.ok()) return first.error();
  // A running flasher stub answers sync with value 0; the ROM does not.
  bool all_zero = first->value == 0;
  // The ROM answers one sync several times; take up the echoes.
  for (int i = 0; i < 7; ++i) {
    auto more = response(0, kSyncTimeout);
    // The first missing echo ends the loop and is not an error.
    if (!more.ok()) break;
    if (more->value != 0) all_zero = false;
  }
  stub_detected_ = all_zero;
  return {};
}

base::Error Loader::Connect(const std::vector<Reset>& resets, int attempts) {
  // Preset so that zero attempts still return a time-out cause.
  base::Error last = base::Error::New("timed out waiting for the chip");
  for (int i = 0; i < attempts; ++i) {
    if (!resets.empty()) {
      // Attempt i uses resets[i % n]; with two resets and 3 attempts that is reset 0, 1, 0.
      const Reset& reset = resets[static_cast<size_t>(i) % resets.size()];
      // A line that cannot be driven (a pty, a bridge without modem lines)
      // does not stop us: the chip may already sit in download mode.
      if (auto err = reset.run(*port_, clock_))
        logf("Reset (%s) failed: %s", reset.name.c_str(), err.message().c_str());
    }
    flushInput();
    for (int j = 0; j < 5; ++j) {
      // Flushing before every sync keeps stale echoes from an earlier sync from being counted.
      flushInput();
      auto err = sync();
      if (!err) return afterConnect();
      last = err;
      clock_.Sleep(milliseconds(50));
    }
  }
  return base::Error::Wrap("failed to connect to the chip", last);
}

base::Error Loader::afterConnect() {
  if (stub_detected_) {
    stub_ = true;
    logf("Flasher stub is already running");
    return {};
  }
  // Without a stub, only the USB serial/JTAG port needs the watchdogs turned off.
  if (usb_) return disableWatchdogs();
  return {};
}

base::Error Loader::disableWatchdogs() {
  using namespace c3;
  if (auto err = WriteReg(kRtcWdtWprotect, kRtcWdtWkey)) return err;
  if (auto err = WriteReg(kRtcWdtConfig0, 0)) return err;
  if (auto err = WriteReg(kRtcWdtWprotect, 0)) return err;
  if (auto err = WriteReg(kSwdWprotect, kSwdWkey)) return err;
  // Read-modify-write keeps the other bits of the configuration word and only sets the auto-feed
  // bit.
  auto conf = ReadReg(kSwdConf);
  if (!conf.ok()) return conf.error();
  if (auto err = WriteReg(kSwdConf, *conf | kSwdAutoFeedEn)) return err;
  return WriteReg(kSwdWprotect, 0);
}

base::Result<uint32_t> Loader::ReadReg(uint32_t address) {
  auto r = check("read register", kOpReadReg, le({address}), 0, 0, kDefaultTimeout);
  if (!r.ok()) return r.error();
  return r->value;
}

base::Error Loader::WriteReg(uint32_t address, uint32_t value) {
  // The value is followed by the words 0xFFFFFFFF and 0.
  auto r = check("write register", kOpWriteReg, le({address, value, 0xFFFFFFFF, 0}), 0, 0,
                 kDefaultTimeout);
  return r.ok() ? base::Error() : r.error();
}

base::Error Loader::HardReset() { return esp::HardReset(*port_, usb_, clock_); }

base::Error Loader::Close() { return port_->Close(); }

}  // namespace esp
