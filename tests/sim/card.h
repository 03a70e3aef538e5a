// A simulated AI Velmora card: an ESP32-C3 as its serial line sees it.
//
// The model answers byte for byte like the chip's ROM loader and the
// esptool flasher stub (tests/sim/trace_replay_test.cpp holds it to frames
// recorded from real ones), including their quirks:
//  - the ROM answers with 4 status bytes, the last two left over in its
//    reply buffer from earlier answers; the stub with 2;
//  - the ROM keeps the value word of its last register read (sync sets it
//    to the sync word) in every later answer; the stub answers 0;
//  - the ROM rejects an unknown opcode (status 1, error 5) under the opcode
//    of the last command it understood; the stub echoes it with error 0xff;
//  - one sync draws 8 identical answers.
//
// Boot: DTR/RTS drive EN and GPIO9 like the classic two-transistor circuit of
// a USB-UART bridge, or like the built-in USB serial/JTAG interface
// (config.usb_jtag). Download mode is entered only when GPIO9 is low as the
// chip samples it after EN rises (classic) or when a reset follows a
// download request (USB); any other reset boots the firmware, which prints a
// log and ignores the protocol.
//
// The stub runs only after MEM_BEGIN/MEM_DATA blocks with the right
// checksums covered every declared byte and MEM_END names an entry inside
// them; it then greets with "OHAI". Flash is NOR: erased in 4 KiB sectors to
// 0xFF, and programming only clears bits.
//
// Time: every call carries the instant at which it happens; the card never
// reads a clock. Outputs go to the Output with the earliest instant they may
// leave the chip. Not thread-safe: the owner serialises calls.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "esp/clock.h"

namespace sim {

using esp::Duration;
using esp::TimePoint;

struct CardConfig {
  uint32_t flash_size = 8u << 20;
  uint32_t jedec_id = 0x1740C8;  // GigaDevice, capacity code 0x17 (8 MiB)
  uint32_t magic = 0x1B31506F;   // ESP32-C3 detection register
  uint32_t chip_id = 5;          // "get security info" chip id
  uint32_t api_version = 3;
  // Older ROMs do not know "get security info" (opcode 0x14).
  bool security_info_supported = true;
  std::array<uint8_t, 7> key_purposes = {0, 0, 0, 0, 0, 0, 0x0c};
  std::array<uint8_t, 6> mac = {0, 0, 0, 0, 0, 0};  // blank eFuses read as zero
  // Security eFuses of BLOCK0, read back through EFUSE_RD_REPEAT_DATA1/2 and
  // "get security info" where the chip puts them. key_purposes[0..5] are
  // KEY_PURPOSE_0..5 (4 bits each: 4 XTS-AES-128 key, 5..8 HMAC, 9..11
  // secure boot digest 0..2).
  bool secure_boot = false;                    // SECURE_BOOT_EN
  bool secure_boot_aggressive_revoke = false;  // SECURE_BOOT_AGGRESSIVE_REVOKE
  uint8_t secure_boot_key_revoke = 0;          // SECURE_BOOT_KEY_REVOKE0..2, bit i = key i
  uint8_t flash_crypt_cnt = 0;                 // SPI_BOOT_CRYPT_CNT, 3-bit counter
  // Neighbours of the security fields in the same words.
  uint8_t wdt_delay_sel = 0;    // WDT_DELAY_SEL, 2 bits
  uint8_t flash_tpuw = 0;       // FLASH_TPUW, 4 bits
  bool usb_jtag = false;        // line decoding of the built-in USB serial/JTAG
  // Classic circuit: delay from EN rising to the ROM sampling GPIO9 (the RC on EN).
  Duration strap_sample_delay = std::chrono::milliseconds(5);
  // Power on already in download mode (a pty has no modem lines to reset it).
  bool start_in_download = false;
  // Delay of the stub's greeting after the MEM_END answer.
  Duration stub_start_delay = std::chrono::microseconds(8200);

  // A card with `mib` MiB of flash and the matching JEDEC capacity code.
  static CardConfig WithFlashMiB(uint32_t mib);
};

// Misbehaviour on demand.
struct CardFaults {
  // The stub refuses "write compressed block" number `refuse_block_seq` with a
  // checksum error, `refuse_block_times` times (-1: always).
  int refuse_block_seq = -1;
  int refuse_block_times = 0;
  // GPIO9 stuck low: every reset ends in download mode ("stuck in ROM").
  bool strap_stuck_low = false;
  // The uploaded stub crashes instead of greeting.
  bool stub_never_starts = false;
  // Host frames from number `stall_from_frame` on (counted from power-on) are
  // answered `stall_for` late; Duration::max() means never.
  std::optional<uint64_t> stall_from_frame;
  Duration stall_for = Duration::max();
  // Sector erases do nothing (worn-out flash): programming then only clears bits.
  bool erase_fails = false;
  // The streamed read sends this digest instead of the true one.
  std::optional<std::array<uint8_t, 16>> read_digest_override;
  // The streamed read sends packets of this size instead of the requested one.
  std::optional<uint32_t> read_packet_override;
};

enum class Mode { kReset, kFirmware, kRom, kStub, kHung };
const char* ModeName(Mode m);

// Where the card's bytes go. `at` is the earliest instant they can leave.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Emit(TimePoint at, std::vector<uint8_t> bytes) = 0;
};

class Card {
 public:
  explicit Card(CardConfig config = {});
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  void SetOutput(Output* out) { out_ = out; }
  Output* output() const { return out_; }
  CardFaults& faults() { return faults_; }
  const CardConfig& config() const { return config_; }

  // Modem lines as driven by the host (true = asserted).
  void SetLines(bool dtr, bool rts, TimePoint t);
  // Bytes that reached the chip's UART at `t`.
  void Receive(std::span<const uint8_t> bytes, TimePoint t);
  // One already-decoded SLIP frame from the host.
  void HandleFrame(std::span<const uint8_t> frame, TimePoint t);
  // Runs time-driven events (strap sampling, watchdog) due by `t`.
  void AdvanceTo(TimePoint t);
  std::optional<TimePoint> NextEvent() const;

  Mode mode() const { return mode_; }
  int uart_baud() const { return uart_baud_; }
  uint64_t boots() const { return boots_; }
  uint64_t frames_received() const { return frames_; }
  std::vector<uint8_t>& flash() { return flash_; }
  uint32_t ReadRegister(uint32_t address) const;

  // Called on every boot with the mode it ends in (kFirmware or kRom); the
  // seam for USB re-enumeration (the port vanishes on reset).
  std::function<void(Mode)> on_boot;

 private:
  struct MemSegment {
    uint32_t address = 0, size = 0, blocks = 0, block_size = 0, next_seq = 0;
    std::vector<uint8_t> bytes;
    bool complete() const { return next_seq == blocks; }
  };

  void Boot(bool download, TimePoint t);
  void EnterReset(TimePoint t);
  void EmitFrame(TimePoint t, std::span<const uint8_t> frame);
  void EmitText(TimePoint t, std::string_view text);
  TimePoint ReplyTime(TimePoint t) const;

  // Replies.
  void RomReply(TimePoint t, uint8_t op, std::span<const uint8_t> payload, uint8_t status,
                uint8_t error);
  void StubReply(TimePoint t, uint8_t op, uint32_t value, std::span<const uint8_t> payload,
                 uint8_t error);
  void Reply(TimePoint t, uint8_t op, std::span<const uint8_t> payload, bool ok, uint8_t rom_error,
             uint8_t stub_error, uint32_t stub_value = 0);

  void HandleCommand(uint8_t op, std::span<const uint8_t> data, uint32_t checksum_word,
                     TimePoint t);
  void HandleReadAck(std::span<const uint8_t> frame, TimePoint t);
  void PumpRead(TimePoint t);

  // Registers and flash.
  void WriteRegister(uint32_t address, uint32_t value, uint32_t mask, TimePoint t);
  void RunSpiUserCommand();
  void EraseSector(uint32_t sector);
  void ProgramFlash(uint32_t address, std::span<const uint8_t> bytes, bool erase_as_needed);

  CardConfig config_;
  CardFaults faults_;
  Output* out_ = nullptr;
  Mode mode_ = Mode::kFirmware;
  uint64_t boots_ = 0;
  uint64_t frames_ = 0;
  int uart_baud_ = 115200;

  // Lines and boot.
  bool dtr_ = false, rts_ = false;
  bool en_low_ = false;
  std::optional<TimePoint> strap_sample_at_;
  bool usb_download_request_ = false;
  bool usb_download_latched_ = false;
  std::optional<TimePoint> watchdog_reset_at_;

  // UART receive (SLIP) state.
  bool rx_in_frame_ = false, rx_escape_ = false;
  std::vector<uint8_t> rx_frame_;

  // ROM reply state.
  std::array<uint8_t, 64> rom_buf_{};
  uint32_t rom_value_ = 0;
  uint8_t rom_last_op_ = 0;

  // Registers (anything not modelled reads back what was written, else 0).
  std::map<uint32_t, uint32_t> regs_;

  // RAM download.
  std::vector<MemSegment> mem_;

  // Flash writing (plain and compressed).
  std::vector<uint8_t> flash_;
  std::vector<bool> erased_;  // sectors erased in the current write
  bool flash_mode_ = false;
  bool deflate_mode_ = false;
  uint32_t write_offset_ = 0, write_size_ = 0, write_done_ = 0, write_block_size_ = 0;
  z_stream inflater_{};
  bool inflater_live_ = false;
  bool deflate_ended_ = false;

  // Streamed read.
  bool reading_ = false;
  uint32_t read_offset_ = 0, read_size_ = 0, read_packet_ = 0, read_inflight_ = 0;
  uint32_t read_sent_ = 0, read_acked_ = 0;
};

}  // namespace sim
