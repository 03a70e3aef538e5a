// Module esp: the Espressif serial bootloader protocol for the ESP32-C3 card.
//
// Public API at a glance (details at each declaration):
//
//   serial_port.h  OpenSerial(path, baud) -> Port          the real serial line
//   port.h         Port                                    interface (Read/Write/lines/baud/Close)
//   reset.h        ClassicReset, USBJTAGReset, DefaultResets, HardReset(port, usb)
//   stub.h         StubSize()                              the bundled flasher stub
//   target_esp32c3.h  register addresses, chip/magic/flash-size tables
//   packet.h       CommandError (an error detail)          a failure status from the chip
//   loader.h       Loader (this file), Segment, SizeName
//
// A job's order of calls on one Loader:
//   auto port = OpenSerial(path, 115200);
//   Loader loader(std::move(*port), log);  loader.SetUSB(usb);
//   loader.Connect(DefaultResets(usb), attempts);
//   loader.Chip(); loader.MAC(); loader.Security();
//   loader.RunStub(); loader.FlashSize(); loader.AttachFlash(size); loader.ChangeBaud(460800);
//   loader.WriteFlash(segments, progress) / ReadFlash(...) / FlashMD5(...);
//   loader.HardReset() or loader.WatchdogReset(); loader.Close();
//
// Threads: a Loader and its Port belong to one task at a time; nothing here
// takes a lock. The one cross-task call allowed is port().Close() (e.g. from
// the task that fires a job's cancel token): a blocked read or write then fails at once and the
// loader returns that error like any other transport error. Progress callbacks run synchronously on
// the calling task.
//
// Errors: every failure is a base::Error whose text is the exact protocol
// text ("timed out waiting for the chip", "failed to write register (status
// 01 05)", ...). Transport errors of a named command are wrapped as
// "<what>: <cause>", so port errors (base::kErrPermission, kErrPortClosed)
// stay recognisable with Error::Is. A failed command leaves the loader usable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "esp/clock.h"
#include "esp/packet.h"
#include "esp/port.h"
#include "esp/reset.h"
#include "esp/slip.h"

namespace esp {

// One piece of data to write: a flash offset and the bytes for it.
struct Segment {
  uint32_t Offset = 0;
  std::vector<uint8_t> Data;
};

struct FlashId {
  uint32_t size = 0;   // bytes; 0 when the capacity code is unknown
  uint32_t jedec = 0;  // 24-bit JEDEC id, manufacturer in the low byte
};

struct SecurityFlags {
  bool secure_boot = false;
  bool flash_encryption = false;
};

// (bytes done, bytes in all) — uncompressed bytes for writes.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// "8MB", "1536KB", "" for n <= 0.
std::string SizeName(int64_t n);

class Loader {
 public:
  using LogFn = std::function<void(std::string_view line)>;

  // Takes ownership of an open port; `log` may be empty. `clock` must outlive
  // the loader (tests pass a virtual clock).
  explicit Loader(std::unique_ptr<Port> port, LogFn log = {}, Clock& clock = SystemClock());
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Set before Connect when the port is the chip's built-in USB serial/JTAG.
  void SetUSB(bool usb) { usb_ = usb; }
  bool USB() const { return usb_; }
  bool stub() const { return stub_; }
  bool stub_detected() const { return stub_detected_; }
  uint32_t flash_size() const { return flash_size_; }

  // --- link (ROM loader) ---
  // Resets the chip with resets[i % n] on attempt i (none when empty) and
  // synchronises, up to 5 syncs per attempt. "failed to connect to the chip: %w".
  base::Error Connect(const std::vector<Reset>& resets, int attempts);
  // Restarts into the normal firmware via the port's lines.
  base::Error HardReset();
  base::Result<uint32_t> ReadReg(uint32_t address);
  base::Error WriteReg(uint32_t address, uint32_t value);
  Port& port() { return *port_; }
  // Closes the port and returns its error; the loader is dead afterwards.
  base::Error Close();

  // --- chip identification ---
  // Display name; an unknown chip gives a descriptive name, not an error.
  base::Result<std::string> Chip();
  // "aa:bb:cc:dd:ee:ff" from the factory MAC eFuses.
  base::Result<std::string> MAC();
  base::Result<SecurityFlags> Security();

  // --- flasher stub and flash ---
  base::Error RunStub();  // no-op when the stub already runs
  base::Result<FlashId> FlashSize();
  base::Error AttachFlash(uint32_t size);
  base::Error ChangeBaud(int rate);
  // Compressed write of every segment with an MD5 check of each; needs the stub.
  base::Error WriteFlash(const std::vector<Segment>& segments, const Progress& progress = {});
  // Streamed read with a final MD5 check; needs the stub.
  base::Result<std::vector<uint8_t>> ReadFlash(uint32_t offset, uint32_t size,
                                               const Progress& progress = {});
  // 32 lower-case hex characters.
  base::Result<std::string> FlashMD5(uint32_t offset, uint32_t size);
  // Restarts the chip through its RTC watchdog (then waits 500 ms).
  base::Error WatchdogReset();

 private:
  friend struct LoaderPeer;  // tests reach the internal steps

  base::Result<std::vector<uint8_t>> readPacket(Duration timeout);
  base::Error writePacket(std::span<const uint8_t> packet);
  base::Result<Reply> command(uint8_t opcode, std::span<const uint8_t> data, uint32_t checksum_word,
                              Duration timeout);
  base::Result<Reply> response(uint8_t opcode, Duration timeout);
  base::Result<Reply> check(const std::string& what, uint8_t opcode, std::span<const uint8_t> data,
                            uint32_t checksum_word, size_t status_pos, Duration timeout);
  void flushInput();
  base::Error sync();
  base::Error afterConnect();
  base::Error disableWatchdogs();
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  base::Result<uint32_t> spiCommand(uint8_t opcode, int bits);
  base::Error writeSegment(uint32_t offset, const std::vector<uint8_t>& data,
                           const std::function<void(uint64_t)>& on_block);

  std::unique_ptr<Port> port_;
  LogFn log_;
  Clock& clock_;
  bool usb_ = false;
  SlipDecoder decoder_;  // raw, inFrame, escape, frame
  std::vector<uint8_t> read_buf_;
  bool stub_ = false;
  bool stub_detected_ = false;
  uint32_t flash_size_ = 0;
};

// A loader over an open port (log may be empty); same as the constructor.
std::unique_ptr<Loader> New(std::unique_ptr<Port> port, Loader::LogFn log = {});

// Size-scaled timeout: rate (per million bytes) × bytes in double precision,
// truncated to whole nanoseconds. clampTimeout bounds it to 3 s … 240 s.
Duration timeoutPerMB(Duration per_mb, uint64_t bytes);
Duration clampTimeout(Duration d);

// For each `block_size` block of a zlib stream, the uncompressed bytes the
// stream has produced once that block is consumed.
base::Result<std::vector<uint64_t>> uncompressedPerBlock(std::span<const uint8_t> compressed,
                                                         size_t block_size);

}  // namespace esp
