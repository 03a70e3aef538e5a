/*
 * Simulates an ESP32-C3 on its serial line. It decodes modem lines into resets and strap sampling,
 * and unwraps host SLIP frames into commands. Each command is answered in the ROM loader's or the
 * flasher stub's reply layout, depending on `mode_`. Every entry point first runs `AdvanceTo`, so
 * pending boots and watchdog resets happen before new input is judged. Boot clears all protocol,
 * register, RAM and write state but keeps flash. A RAM download whose MEM_END passes its checks
 * switches the card into stub mode, where the streamed read and erase commands become available.
 */
#include "sim/card.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "esp/packet.h"
#include "esp/slip.h"
#include "esp/target_esp32c3.h"

namespace sim {

namespace {

constexpr uint32_t kSector = 4096;
// The sync payload checked in HandleCommand starts with this value's little-endian bytes; a ROM
// sync leaves it as the value word of later replies.
constexpr uint32_t kSyncValue = 0x20120707;
constexpr char kRomDownloadBanner[] =
    "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"
    "rst:0x1 (POWERON),boot:0x2 (UART0_BOOT)\r\nwait uart0 download\r\n";
constexpr char kFirmwareBanner[] =
    "ESP-ROM:esp32c3-api1-20210207\r\nBuild:Feb  7 2021\r\n"
    "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)\r\n"
    "I (31) boot: ESP-IDF v5.1 2nd stage bootloader\r\n"
    "I (412) velmora: card ready\r\n";

// ROM error codes.
constexpr uint8_t kRomBadMessage = 0x05;
constexpr uint8_t kRomFailed = 0x06;
constexpr uint8_t kRomBadCrc = 0x07;
constexpr uint8_t kRomDeflateError = 0x0B;
// Stub error codes.
constexpr uint8_t kStubBadDataLen = 0xC0;
constexpr uint8_t kStubBadChecksum = 0xC1;
constexpr uint8_t kStubBadBlockSize = 0xC2;
constexpr uint8_t kStubNotInFlashMode = 0xC6;
constexpr uint8_t kStubInflateError = 0xC7;
constexpr uint8_t kStubTooMuchData = 0xC9;
constexpr uint8_t kStubNotImplemented = 0xFF;

// BLOCK0 read registers of the eFuse controller and the places of the
// security fields in them, from the chip's eFuse table (written out here,
// not taken from the host code, so that a wrong bit there is seen).
constexpr uint32_t kRdRepeatData1 = 0x60008834;  // BLOCK0 bits 64..95
constexpr uint32_t kRdRepeatData2 = 0x60008838;  // BLOCK0 bits 96..127
// "get security info" flag bits.
constexpr uint32_t kInfoSecureBootEn = 1u << 0;
constexpr uint32_t kInfoAggressiveRevoke = 1u << 1;
constexpr int kInfoKeyRevokeShift = 3;

// One-shot MD5 through OpenSSL's EVP interface; the returned length is not checked because MD5
// always yields 16 bytes.
std::array<uint8_t, 16> Md5(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// Reads the i-th little-endian 32-bit word of a command body; a body too short for it gives 0, so
// a missing field behaves like a zero field instead of failing.
uint32_t Word(std::span<const uint8_t> d, size_t i) {
  return d.size() >= (i + 1) * 4 ? esp::ReadLE32(d.data() + i * 4) : 0;
}

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::kReset:
      return "reset";
    case Mode::kFirmware:
      return "firmware";
    case Mode::kRom:
      return "rom";
    case Mode::kStub:
      return "stub";
    case Mode::kHung:
      return "hung";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

// Builds a config whose flash size and JEDEC capacity byte agree; the manufacturer and type bytes
// are fixed.
CardConfig CardConfig::WithFlashMiB(uint32_t mib) {
  CardConfig c;
  c.flash_size = mib << 20;
  uint8_t code = 0x14;  // 1 MiB
  // The code grows by floor(log2(mib)): mib 8 gives 0x14, then 0x15, 0x16, 0x17 as m goes 8, 4, 2,
  // and jedec_id 0x1740C8. mib 3 gives 0x15 and mib 0 gives 0x14 with zero bytes of flash.
  for (uint32_t m = mib; m > 1; m >>= 1) ++code;
  c.jedec_id = 0xC8u | 0x40u << 8 | static_cast<uint32_t>(code) << 16;
  return c;
}

// Flash powers up fully erased (0xFF), with one erased_ flag per 4 KiB sector. No banner is
// printed here and boots_ stays 0 until the first reset.
Card::Card(CardConfig config)
    : config_(std::move(config)),
      flash_(config_.flash_size, 0xFF),
      erased_(config_.flash_size / kSector, false) {
  // These two SPI registers start nonzero; Boot writes the same values again after clearing the
  // register map.
  regs_[esp::c3::kSpiUser] = 0xD0000000;
  regs_[esp::c3::kSpiUser2] = 0x70000003;
  mode_ = config_.start_in_download ? Mode::kRom : Mode::kFirmware;
}

Card::~Card() {
  if (inflater_live_) inflateEnd(&inflater_);
}

// ---- lines and boot ----

void Card::SetLines(bool dtr, bool rts, TimePoint t) {
  // Pending events run with the old line state first, so a strap sample due before `t` sees the
  // levels that held then.
  AdvanceTo(t);
  dtr_ = dtr;
  rts_ = rts;
  // USB path: the reset acts at once, with no strap-sample delay and no `strap_sample_at_`.
  // Example: DTR-only sets the request; RTS-only latches it and resets; any other state boots into
  // the ROM.
  if (config_.usb_jtag) {
    // The USB serial/JTAG block resets the chip while RTS is set without DTR,
    // and boots it into download mode when DTR-without-RTS preceded that.
    if (dtr && !rts) usb_download_request_ = true;
    const bool reset = rts && !dtr;
    if (reset && !en_low_) {
      en_low_ = true;
      usb_download_latched_ = usb_download_request_;
      usb_download_request_ = false;
      EnterReset(t);
    } else if (!reset && en_low_) {
      en_low_ = false;
      Boot(usb_download_latched_ || faults_.strap_stuck_low, t);
    }
    // Dropping both lines forgets an unlatched request, so only a DTR-only state followed directly
    // by RTS-only leads to download mode.
    if (!dtr && !rts) usb_download_request_ = false;
    return;
  }
  // Two-transistor circuit: EN = !(RTS && !DTR), GPIO9 = !(DTR && !RTS).
  const bool en_low = rts && !dtr;
  if (en_low && !en_low_) {
    en_low_ = true;
    // A new reset cancels a strap sample still pending from the previous release.
    strap_sample_at_.reset();
    EnterReset(t);
  } else if (!en_low && en_low_) {
    en_low_ = false;
    strap_sample_at_ = t + config_.strap_sample_delay;
  }
}

void Card::AdvanceTo(TimePoint t) {
  // The boot is stamped with the scheduled instant, not with `t`, so the banner's time stays right
  // even when the caller advances late.
  if (strap_sample_at_ && *strap_sample_at_ <= t) {
    const TimePoint at = *strap_sample_at_;
    strap_sample_at_.reset();
    const bool gpio9_low = dtr_ && !rts_;
    Boot(gpio9_low || faults_.strap_stuck_low, at);
  }
  if (watchdog_reset_at_ && *watchdog_reset_at_ <= t) {
    const TimePoint at = *watchdog_reset_at_;
    watchdog_reset_at_.reset();
    EnterReset(at);
    // After a watchdog reset the USB interface never requests download, so only the classic strap
    // or a stuck strap can select the ROM.
    const bool gpio9_low = !config_.usb_jtag && dtr_ && !rts_;
    Boot(gpio9_low || faults_.strap_stuck_low, at);
  }
}

// Earliest pending timed event, so a driver knows how far it may advance before calling AdvanceTo.
// Returns nullopt when nothing is scheduled.
std::optional<TimePoint> Card::NextEvent() const {
  std::optional<TimePoint> next = strap_sample_at_;
  if (watchdog_reset_at_ && (!next || *watchdog_reset_at_ < *next)) next = watchdog_reset_at_;
  return next;
}

void Card::EnterReset(TimePoint) {
  mode_ = Mode::kReset;
  // A reset cancels any watchdog timeout that was armed.
  watchdog_reset_at_.reset();
}

// Returns the card to power-on protocol state; flash contents and `erased_` are kept, while RAM
// segments, registers, baud, the SLIP receiver and any write or read in progress are discarded.
void Card::Boot(bool download, TimePoint t) {
  ++boots_;
  uart_baud_ = 115200;
  rx_in_frame_ = rx_escape_ = false;
  rx_frame_.clear();
  // Zeroing the reply buffer makes the leftover status bytes of the first ROM answers after a boot
  // read as 0.
  rom_buf_.fill(0);
  rom_value_ = 0;
  rom_last_op_ = 0;
  regs_.clear();
  regs_[esp::c3::kSpiUser] = 0xD0000000;
  regs_[esp::c3::kSpiUser2] = 0x70000003;
  mem_.clear();
  flash_mode_ = deflate_mode_ = reading_ = false;
  if (inflater_live_) {
    inflateEnd(&inflater_);
    inflater_live_ = false;
  }
  mode_ = download ? Mode::kRom : Mode::kFirmware;
  EmitText(t, download ? kRomDownloadBanner : kFirmwareBanner);
  // Invoked after the banner has been emitted, with kRom or kFirmware.
  if (on_boot) on_boot(mode_);
}

// ---- output ----

void Card::EmitFrame(TimePoint t, std::span<const uint8_t> frame) {
  // With no Output attached, frames and text are silently dropped.
  if (out_) out_->Emit(t, esp::SlipEncode(frame));
}

void Card::EmitText(TimePoint t, std::string_view text) {
  if (out_) out_->Emit(t, std::vector<uint8_t>(text.begin(), text.end()));
}

// Reply layout: direction 0x01, op, a one-byte length, value word `rom_value_`, then payload,
// status, error and two stale bytes. The payload is capped at 60 bytes so four status bytes still
// fit in the 64-byte buffer.
void Card::RomReply(TimePoint t, uint8_t op, std::span<const uint8_t> payload, uint8_t status,
                    uint8_t error) {
  // The ROM builds every answer in one buffer and sends the status word's
  // four bytes; only the first two are written, the rest is left over.
  const size_t p = std::min(payload.size(), rom_buf_.size() - 4);
  std::copy_n(payload.begin(), p, rom_buf_.begin());
  rom_buf_[p] = status;
  rom_buf_[p + 1] = error;
  // Example: a 32-byte MD5 text gives length 36; a following empty reply sends status, error and
  // whatever bytes 2..3 of that text left behind.
  std::vector<uint8_t> frame = {0x01, op, static_cast<uint8_t>(p + 4), 0};
  auto value = esp::le({rom_value_});
  frame.insert(frame.end(), value.begin(), value.end());
  frame.insert(frame.end(), rom_buf_.begin(),
               rom_buf_.begin() + static_cast<std::ptrdiff_t>(p + 4));
  EmitFrame(t, frame);
}

void Card::StubReply(TimePoint t, uint8_t op, uint32_t value, std::span<const uint8_t> payload,
                     uint8_t error) {
  // Stub replies carry a 16-bit length: payload plus the error byte and a trailing zero.
  const size_t len = payload.size() + 2;
  std::vector<uint8_t> frame = {0x01, op, static_cast<uint8_t>(len),
                                static_cast<uint8_t>(len >> 8)};
  auto v = esp::le({value});
  frame.insert(frame.end(), v.begin(), v.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(error);
  frame.push_back(0);
  EmitFrame(t, frame);
}

// In ROM mode the value word is always `rom_value_`, and `stub_value` is ignored; ROM status is 1
// on failure, while the stub signals failure only through the error byte.
void Card::Reply(TimePoint t, uint8_t op, std::span<const uint8_t> payload, bool ok,
                 uint8_t rom_error, uint8_t stub_error, uint32_t stub_value) {
  if (mode_ == Mode::kRom) {
    RomReply(t, op, payload, ok ? 0 : 1, ok ? 0 : rom_error);
  } else {
    StubReply(t, op, stub_value, payload, ok ? 0 : stub_error);
  }
}

// ---- input ----

void Card::Receive(std::span<const uint8_t> bytes, TimePoint t) {
  AdvanceTo(t);
  for (uint8_t b : bytes) {
    // Bytes arriving while the card is in reset, running firmware or hung are discarded without
    // disturbing the SLIP state.
    if (mode_ != Mode::kRom && mode_ != Mode::kStub) continue;
    // Outside a frame, every byte up to the next END is skipped; this is how the receiver
    // resynchronises.
    if (!rx_in_frame_) {
      if (b == esp::kSlipEnd) {
        rx_in_frame_ = true;
        rx_escape_ = false;
        rx_frame_.clear();
      }
      continue;
    }
    if (rx_escape_) {
      rx_escape_ = false;
      if (b == esp::kSlipEscEnd) {
        rx_frame_.push_back(esp::kSlipEnd);
      } else if (b == esp::kSlipEscEsc) {
        rx_frame_.push_back(esp::kSlipEsc);
      } else {
        // An invalid escape abandons the frame; the next END opens a new one.
        rx_in_frame_ = false;  // broken frame: dropped
      }
    } else if (b == esp::kSlipEsc) {
      rx_escape_ = true;
    } else if (b == esp::kSlipEnd) {
      // An END with nothing collected keeps the receiver inside a frame, so back-to-back ENDs are
      // treated as a frame start, not an empty frame.
      if (!rx_frame_.empty()) {
        rx_in_frame_ = false;
        std::vector<uint8_t> frame;
        frame.swap(rx_frame_);
        HandleFrame(frame, t);
      }
    } else {
      rx_frame_.push_back(b);
    }
  }
}

void Card::HandleFrame(std::span<const uint8_t> frame, TimePoint t) {
  AdvanceTo(t);
  if (mode_ != Mode::kRom && mode_ != Mode::kStub) return;
  // Only frames that arrive in ROM or stub mode are counted, and a stalled frame is still counted.
  const uint64_t index = frames_++;
  if (faults_.stall_from_frame && index >= *faults_.stall_from_frame) {
    // An infinite stall swallows the frame with no answer at all; a finite one only shifts the
    // reply timestamp.
    if (faults_.stall_for == Duration::max()) return;
    t += faults_.stall_for;
  }
  // While a streamed read is active, every frame is taken as an acknowledgement, whatever its
  // header.
  if (reading_) {
    HandleReadAck(frame, t);
    return;
  }
  // Header: direction 0x00, op, 16-bit little-endian body length, 32-bit checksum word, then the
  // body. Shorter or wrong-direction frames get no answer.
  if (frame.size() < 8 || frame[0] != 0x00) return;
  const uint8_t op = frame[1];
  const size_t len = frame[2] | static_cast<size_t>(frame[3]) << 8;
  const uint32_t cs = esp::ReadLE32(frame.data() + 4);
  std::span<const uint8_t> data = frame.subspan(8);
  if (data.size() != len) {
    // The ROM reports a length mismatch under the last opcode it accepted, not the one just sent.
    Reply(t, mode_ == Mode::kRom ? rom_last_op_ : op, {}, false, kRomBadMessage, kStubBadDataLen);
    return;
  }
  HandleCommand(op, data, cs, t);
}

void Card::HandleReadAck(std::span<const uint8_t> frame, TimePoint t) {
  if (frame.size() != 4) return;
  // An ack carries the total bytes the host has received; max keeps the count from moving
  // backwards on a stale or reordered ack.
  read_acked_ = std::max(read_acked_, esp::ReadLE32(frame.data()));
  PumpRead(t);
}

void Card::PumpRead(TimePoint t) {
  // The override changes only the packet size; the window below still uses the requested size.
  const uint32_t packet = faults_.read_packet_override.value_or(read_packet_);
  // Sends while unacknowledged bytes stay below inflight × packet. Example: packet 4096 and
  // inflight 2 send 8192 bytes, then one more packet for each 4096 acknowledged.
  while (read_sent_ < read_size_ &&
         static_cast<uint64_t>(read_sent_ - std::min(read_acked_, read_sent_)) <
             static_cast<uint64_t>(read_inflight_) * read_packet_) {
    const uint32_t n = std::min(packet, read_size_ - read_sent_);
    EmitFrame(t, std::span<const uint8_t>(flash_.data() + read_offset_ + read_sent_, n));
    read_sent_ += n;
  }
  // The MD5 of the whole range follows only after the host has acknowledged every byte; with size
  // 0 it is sent at once.
  if (read_acked_ >= read_size_) {
    auto digest = Md5(std::span<const uint8_t>(flash_.data() + read_offset_, read_size_));
    if (faults_.read_digest_override) digest = *faults_.read_digest_override;
    EmitFrame(t, digest);
    reading_ = false;
  }
}

// ---- commands ----

void Card::HandleCommand(uint8_t op, std::span<const uint8_t> data, uint32_t cs, TimePoint t) {
  const bool rom = mode_ == Mode::kRom;
  // Records the opcode in ROM mode so that later error replies can name it.
  auto known = [&] {
    if (rom) rom_last_op_ = op;
  };
  auto ok = [&](std::span<const uint8_t> payload = {}) { Reply(t, op, payload, true, 0, 0); };
  auto fail = [&](uint8_t rom_error, uint8_t stub_error) {
    Reply(t, op, {}, false, rom_error, stub_error);
  };

  switch (op) {
    case esp::kOpSync: {
      // The sync body must be exactly these 36 bytes; anything else is ignored with no reply, as
      // an unsynced ROM would.
      static const std::vector<uint8_t> kSync = [] {
        std::vector<uint8_t> v = {0x07, 0x07, 0x12, 0x20};
        v.resize(36, 0x55);
        return v;
      }();
      if (!std::equal(data.begin(), data.end(), kSync.begin(), kSync.end())) return;
      known();
      if (rom) rom_value_ = kSyncValue;
      // One sync draws eight identical replies.
      for (int i = 0; i < 8; ++i) ok();
      return;
    }
    case esp::kOpReadReg: {
      known();
      const uint32_t v = ReadRegister(Word(data, 0));
      // The ROM keeps this value in every later reply's header until the next read or sync; the
      // stub returns it only in this answer.
      if (rom) {
        rom_value_ = v;
        ok();
      } else {
        StubReply(t, op, v, {}, 0);
      }
      return;
    }
    case esp::kOpWriteReg: {
      known();
      // Each 16-byte record is address, value, mask and a fourth word that is not used; an empty
      // or ragged body is refused as a whole before any write.
      if (data.size() % 16 != 0 || data.empty()) return fail(kRomBadMessage, kStubBadDataLen);
      for (size_t i = 0; i + 16 <= data.size(); i += 16) {
        auto w = data.subspan(i, 16);
        WriteRegister(Word(w, 0), Word(w, 1), Word(w, 2), t);
      }
      return ok();
    }
    case esp::kOpMemBegin: {
      known();
      MemSegment seg;
      seg.size = Word(data, 0);
      seg.blocks = Word(data, 1);
      seg.block_size = Word(data, 2);
      seg.address = Word(data, 3);
      // A zero block size or a segment larger than 0x60000 bytes is refused before any RAM is
      // allocated.
      if (seg.block_size == 0 || seg.size > 0x60000) return fail(kRomFailed, kStubBadBlockSize);
      seg.bytes.assign(seg.size, 0);
      mem_.push_back(std::move(seg));
      return ok();
    }
    case esp::kOpMemData: {
      known();
      if (mem_.empty()) return fail(kRomFailed, kStubNotInFlashMode);
      MemSegment& seg = mem_.back();
      const uint32_t len = Word(data, 0), seq = Word(data, 1);
      // The first 16 body bytes are length, sequence and two further words; the data block follows
      // them.
      auto block = data.size() >= 16 ? data.subspan(16) : std::span<const uint8_t>();
      if (block.size() != len) return fail(kRomBadMessage, kStubBadDataLen);
      if (esp::checksum(block) != cs) return fail(kRomBadCrc, kStubBadChecksum);
      // Blocks must come in order, starting at 0: example block_size 0x1800 and seq 2 land at
      // 0x3000. A repeated or skipped seq fails, as does a block running past the declared size.
      const uint64_t at = static_cast<uint64_t>(seq) * seg.block_size;
      if (seq != seg.next_seq || at + len > seg.size) return fail(kRomFailed, kStubBadBlockSize);
      std::copy(block.begin(), block.end(), seg.bytes.begin() + static_cast<std::ptrdiff_t>(at));
      ++seg.next_seq;
      return ok();
    }
    case esp::kOpMemEnd: {
      known();
      // The answer goes out before the checks below, so a host sees success even when the card
      // then hangs.
      ok();
      if (Word(data, 0) != 0) return;  // "stay": nothing runs
      const uint32_t entry = Word(data, 1);
      // The stub starts only if every segment received all its declared blocks and the entry
      // address lies inside one of them; with no segments the card hangs.
      bool all_complete = !mem_.empty();
      bool entry_loaded = false;
      for (const auto& seg : mem_) {
        all_complete = all_complete && seg.complete();
        if (entry >= seg.address && entry < seg.address + seg.size) entry_loaded = true;
      }
      if (!all_complete || !entry_loaded || faults_.stub_never_starts) {
        mode_ = Mode::kHung;  // jumped into garbage
        return;
      }
      mode_ = Mode::kStub;
      static constexpr uint8_t kOhai[] = {'O', 'H', 'A', 'I'};
      // The greeting is stamped `stub_start_delay` after the command instant.
      EmitFrame(t + config_.stub_start_delay, kOhai);
      return;
    }
    case esp::kOpSpiSetParams:
    case esp::kOpSpiAttach:
      known();
      return ok();
    case esp::kOpChangeBaud: {
      known();
      // Emitted before the rate changes, so the host must read this answer at the old rate; a zero
      // rate is ignored.
      ok();  // answered at the old rate
      if (Word(data, 0) > 0) uart_baud_ = static_cast<int>(Word(data, 0));
      return;
    }
    case 0x02: {  // FLASH_BEGIN: plain writes, region erased up front
      known();
      // Fields: byte size, two unused words here (block size is word 2), offset.
      const uint32_t size = Word(data, 0), offset = Word(data, 3);
      if (static_cast<uint64_t>(offset) + size > flash_.size()) {
        return fail(kRomFailed, kStubBadDataLen);
      }
      // Clearing the flags restarts the per-write tracking of which sectors were erased.
      std::fill(erased_.begin(), erased_.end(), false);
      // Every sector touched by the region is erased up front: offset 0x1000 and size 0x2001 erase
      // sectors 1, 2 and 3.
      for (uint32_t s = offset / kSector; s < (offset + size + kSector - 1) / kSector; ++s) {
        EraseSector(s);
      }
      flash_mode_ = true;
      write_offset_ = offset;
      write_size_ = size;
      write_block_size_ = Word(data, 2);
      return ok();
    }
    case 0x03: {  // FLASH_DATA
      known();
      if (!flash_mode_) return fail(kRomFailed, kStubNotInFlashMode);
      const uint32_t len = Word(data, 0), seq = Word(data, 1);
      auto block = data.size() >= 16 ? data.subspan(16) : std::span<const uint8_t>();
      if (block.size() != len) return fail(kRomBadMessage, kStubBadDataLen);
      if (esp::checksum(block) != cs) return fail(kRomBadCrc, kStubBadChecksum);
      // Sequence numbers are not checked for order here; each block is placed at offset + seq ×
      // block size and only bounded by the flash end.
      const uint64_t at = write_offset_ + static_cast<uint64_t>(seq) * write_block_size_;
      if (at + len > flash_.size()) return fail(kRomFailed, kStubTooMuchData);
      // Plain writes never erase, so they rely on the up-front erase done by FLASH_BEGIN.
      ProgramFlash(static_cast<uint32_t>(at), block, false);
      return ok();
    }
    case 0x04: {  // FLASH_END
      known();
      flash_mode_ = false;
      ok();
      // Word 0 of zero means "reboot", which starts the firmware; the answer was sent first.
      if (Word(data, 0) == 0) Boot(false, t);
      return;
    }
    case esp::kOpFlashDeflBegin: {
      known();
      const uint32_t size = Word(data, 0), offset = Word(data, 3);
      if (static_cast<uint64_t>(offset) + size > flash_.size()) {
        return fail(kRomFailed, kStubBadDataLen);
      }
      // Any earlier stream is discarded; if inflateInit fails, `inflater_live_` stays false.
      if (inflater_live_) inflateEnd(&inflater_);
      inflater_ = z_stream{};
      inflater_live_ = inflateInit(&inflater_) == Z_OK;
      std::fill(erased_.begin(), erased_.end(), false);
      // The stub erases lazily in ProgramFlash, each sector at most once per write because
      // `erased_` was just cleared.
      if (rom) {  // the ROM erases the whole region first; the stub as it goes
        for (uint32_t s = offset / kSector; s < (offset + size + kSector - 1) / kSector; ++s) {
          EraseSector(s);
        }
      }
      deflate_mode_ = true;
      deflate_ended_ = false;
      write_offset_ = offset;
      write_size_ = size;
      write_done_ = 0;
      return ok();
    }
    case esp::kOpFlashDeflData: {
      known();
      if (!deflate_mode_) return fail(kRomFailed, kStubNotInFlashMode);
      const uint32_t len = Word(data, 0), seq = Word(data, 1);
      auto block = data.size() >= 16 ? data.subspan(16) : std::span<const uint8_t>();
      if (block.size() != len) return fail(kRomBadMessage, kStubBadDataLen);
      bool refuse = esp::checksum(block) != cs;
      // The forced refusal applies only to the stub. A negative count refuses forever; a positive
      // count refuses that many times before the block is accepted.
      if (!rom && static_cast<int>(seq) == faults_.refuse_block_seq &&
          faults_.refuse_block_times != 0) {
        refuse = true;
        if (faults_.refuse_block_times > 0) --faults_.refuse_block_times;
      }
      if (refuse) return fail(kRomBadCrc, kStubBadChecksum);
      inflater_.next_in = const_cast<Bytef*>(block.data());
      inflater_.avail_in = static_cast<uInt>(block.size());
      // Inflates in 16 KiB pieces until this block's input is used up or the stream has ended.
      std::vector<uint8_t> out(kSector * 4);
      while (inflater_.avail_in > 0 && !deflate_ended_) {
        inflater_.next_out = out.data();
        inflater_.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&inflater_, Z_NO_FLUSH);
        const size_t produced = out.size() - inflater_.avail_out;
        // Z_BUF_ERROR is tolerated only when some output was produced; a stall with no output, or
        // any other error, fails the block.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
          return fail(kRomDeflateError, kStubInflateError);
        }
        // Decompressed data past the size declared at begin fails the block, and nothing of that
        // piece is programmed.
        if (static_cast<uint64_t>(write_done_) + produced > write_size_) {
          return fail(kRomFailed, kStubTooMuchData);
        }
        ProgramFlash(write_offset_ + write_done_, std::span<const uint8_t>(out.data(), produced),
                     !rom);
        write_done_ += static_cast<uint32_t>(produced);
        // After the stream's end, remaining input in this or later blocks is accepted and ignored.
        if (rc == Z_STREAM_END) deflate_ended_ = true;
      }
      return ok();
    }
    case esp::kOpFlashDeflEnd: {
      known();
      if (!deflate_mode_) return fail(kRomFailed, kStubNotInFlashMode);
      deflate_mode_ = false;
      // The mode is left even when too little data arrived, so a retry needs a new begin.
      if (write_done_ < write_size_) return fail(kRomFailed, kStubBadDataLen);
      ok();
      // As with FLASH_END, word 0 of zero reboots into the firmware after the answer.
      if (Word(data, 0) == 0) Boot(false, t);
      return;
    }
    case esp::kOpSpiFlashMD5: {
      known();
      const uint32_t offset = Word(data, 0), size = Word(data, 1);
      if (static_cast<uint64_t>(offset) + size > flash_.size()) {
        return fail(kRomFailed, kStubBadDataLen);
      }
      auto digest = Md5(std::span<const uint8_t>(flash_.data() + offset, size));
      // The stub returns the 16 raw digest bytes, while the ROM returns 32 lowercase hex
      // characters: digest byte 0xA5 becomes "a5".
      if (!rom) return ok(digest);
      static constexpr char kHex[] = "0123456789abcdef";
      std::vector<uint8_t> text;
      for (uint8_t b : digest) {
        text.push_back(static_cast<uint8_t>(kHex[b >> 4]));
        text.push_back(static_cast<uint8_t>(kHex[b & 15]));
      }
      return ok(text);
    }
    case esp::kOpGetSecurityInfo: {
      // Without ROM mode and support in the config, the opcode falls through to the
      // unknown-command answer.
      if (!rom || !config_.security_info_supported) break;
      known();
      // Example: secure_boot set and key_revoke 0b101 give flags 1 | 5 << 3 = 0x29.
      const uint32_t flags = (config_.secure_boot ? kInfoSecureBootEn : 0u) |
                             (config_.secure_boot_aggressive_revoke ? kInfoAggressiveRevoke : 0u) |
                             static_cast<uint32_t>(config_.secure_boot_key_revoke & 7)
                                 << kInfoKeyRevokeShift;
      // Payload is 20 bytes: flags word, crypt count byte, 7 key-purpose bytes, chip id word, API
      // version word.
      std::vector<uint8_t> info = esp::le({flags});
      info.push_back(config_.flash_crypt_cnt & 7);
      info.insert(info.end(), config_.key_purposes.begin(), config_.key_purposes.end());
      auto tail = esp::le({config_.chip_id, config_.api_version});
      info.insert(info.end(), tail.begin(), tail.end());
      return ok(info);
    }
    case 0xD0: {  // ERASE_FLASH (stub)
      if (rom) break;
      // Whole-chip erase leaves `erased_` untouched.
      std::fill(flash_.begin(), flash_.end(), 0xFF);
      return ok();
    }
    case 0xD1: {  // ERASE_REGION (stub)
      if (rom) break;
      const uint32_t offset = Word(data, 0), size = Word(data, 1);
      // Offset and size must both be sector-aligned; the ROM error code is unused because the ROM
      // never reaches this.
      if (offset % kSector || size % kSector ||
          static_cast<uint64_t>(offset) + size > flash_.size()) {
        return fail(0, kStubBadDataLen);
      }
      for (uint32_t s = offset / kSector; s < (offset + size) / kSector; ++s) EraseSector(s);
      return ok();
    }
    case esp::kOpReadFlash: {
      if (rom) break;
      const uint32_t offset = Word(data, 0), size = Word(data, 1);
      const uint32_t packet = Word(data, 2), inflight = Word(data, 3);
      // The body must be exactly four words, and a zero packet or window is refused.
      if (data.size() != 16 || packet == 0 || inflight == 0 ||
          static_cast<uint64_t>(offset) + size > flash_.size()) {
        return fail(0, kStubBadDataLen);
      }
      // The acceptance reply precedes the data; only after it is `reading_` set, so later frames
      // become acks.
      ok();
      reading_ = true;
      read_offset_ = offset;
      read_size_ = size;
      read_packet_ = packet;
      read_inflight_ = inflight;
      read_sent_ = read_acked_ = 0;
      PumpRead(t);
      return;
    }
    case 0xD3:  // RUN_USER_CODE (stub)
      if (rom) break;
      Boot(false, t);
      // Reboots into the firmware with no reply.
      return;
    default:
      break;
  }
  // An unknown opcode leaves `rom_value_` and `rom_last_op_` unchanged.
  if (rom) {
    // Unknown to the ROM: the header keeps the last opcode it understood.
    RomReply(t, rom_last_op_, {}, 1, kRomBadMessage);
  } else {
    StubReply(t, op, 0, {}, kStubNotImplemented);
  }
}

// ---- registers and flash ----

uint32_t Card::ReadRegister(uint32_t a) const {
  using namespace esp::c3;
  // Listed registers are computed from the config on every read; writes to them never take effect.
  const auto& m = config_.mac;
  switch (a) {
    case kChipMagicReg:
      return config_.magic;
    case kEfuseMac0:
      // MAC0 holds bytes 2..5 and MAC1 bytes 0..1, first byte highest: mac {1,2,3,4,5,6} reads
      // 0x03040506 and 0x0102.
      return static_cast<uint32_t>(m[2]) << 24 | static_cast<uint32_t>(m[3]) << 16 |
             static_cast<uint32_t>(m[4]) << 8 | m[5];
    case kEfuseMac1:
      return static_cast<uint32_t>(m[0]) << 8 | m[1];
    case kRdRepeatData1: {
      const auto& kp = config_.key_purposes;
      // Bits 16..17 WDT delay, 18..20 crypt count, 21..23 key revoke, 24..27 and 28..31 key
      // purposes 0 and 1.
      return static_cast<uint32_t>(config_.wdt_delay_sel & 3) << 16 |
             static_cast<uint32_t>(config_.flash_crypt_cnt & 7) << 18 |
             static_cast<uint32_t>(config_.secure_boot_key_revoke & 7) << 21 |
             static_cast<uint32_t>(kp[0] & 15) << 24 | static_cast<uint32_t>(kp[1] & 15) << 28;
    }
    case kRdRepeatData2: {
      const auto& kp = config_.key_purposes;
      // Key purposes 2..5 in nibbles 0..3, secure boot at bit 20, aggressive revoke at 21, TPUW at
      // 28..31; key_purposes[6] appears only in "get security info".
      return static_cast<uint32_t>(kp[2] & 15) | static_cast<uint32_t>(kp[3] & 15) << 4 |
             static_cast<uint32_t>(kp[4] & 15) << 8 | static_cast<uint32_t>(kp[5] & 15) << 12 |
             (config_.secure_boot ? 1u << 20 : 0u) |
             (config_.secure_boot_aggressive_revoke ? 1u << 21 : 0u) |
             static_cast<uint32_t>(config_.flash_tpuw & 15) << 28;
    }
    default:
      break;
  }
  auto it = regs_.find(a);
  return it == regs_.end() ? 0 : it->second;
}

void Card::WriteRegister(uint32_t a, uint32_t value, uint32_t mask, TimePoint t) {
  using namespace esp::c3;
  // The magic register and the eFuse read window silently ignore writes.
  if (a == kChipMagicReg || (a >= 0x60008800 && a < 0x60008A00)) return;  // read-only
  // Watchdog and SWD configuration change only while their protect register holds the key; protect
  // registers start at 0 after each boot.
  const bool rtc_locked = ReadRegister(kRtcWdtWprotect) != kRtcWdtWkey;
  const bool swd_locked = ReadRegister(kSwdWprotect) != kSwdWkey;
  if ((a == kRtcWdtConfig0 || a == kRtcWdtConfig1) && rtc_locked) return;
  if (a == kSwdConf && swd_locked) return;
  // Masked read-modify-write: only bits set in `mask` take `value`.
  const uint32_t v = (ReadRegister(a) & ~mask) | (value & mask);
  regs_[a] = v;
  // Setting the user bit runs the SPI command now and clears the bit, so a host polling for
  // completion sees it done at once.
  if (a == kSpiCmd && (v & kSpiCmdUsr)) {
    RunSpiUserCommand();
    regs_[a] = v & ~kSpiCmdUsr;
  }
  // Only a write to config 0 arms or cancels the timeout; changing config 1 alone does not
  // reschedule it.
  if (a == kRtcWdtConfig0) {
    if (v & 0x80000000u) {
      // Stage 0 timeout in slow-clock cycles (about 136 kHz).
      const uint64_t ticks = std::max<uint32_t>(ReadRegister(kRtcWdtConfig1), 1);
      // Example: config 1 = 136000 ticks gives a reset 1 s after the write; 0 is raised to 1 tick.
      watchdog_reset_at_ = t + std::chrono::nanoseconds(ticks * 1'000'000'000ULL / 136'000);
    } else {
      watchdog_reset_at_.reset();
    }
  }
}

void Card::RunSpiUserCommand() {
  using namespace esp::c3;
  // The opcode comes from the low 16 bits of USER2, and the MISO register holds the bit count
  // minus one.
  const uint32_t opcode = ReadRegister(kSpiUser2) & 0xFFFF;
  const uint32_t bits = (ReadRegister(kSpiMisoDlen) & 0x3FF) + 1;
  uint32_t result = 0;
  if (opcode == kSpiFlashReadId) result = config_.jedec_id;
  // The result is cut to the clocked-in bits: 8 bits give 0xC8 from 0x1740C8, while 24 or more
  // keep it whole.
  if (bits < 32) result &= (1u << bits) - 1;
  regs_[kSpiW0] = result;
}

void Card::EraseSector(uint32_t sector) {
  // Sectors past the flash end are ignored.
  if (sector >= erased_.size()) return;
  erased_[sector] = true;
  // The sector counts as erased even when the erase fails, so lazy erasing does not try it again
  // within the same write.
  if (faults_.erase_fails) return;
  std::fill_n(flash_.begin() + static_cast<std::ptrdiff_t>(sector) * kSector, kSector, 0xFF);
  erased_[sector] = true;
}

// Programming ANDs each byte into flash, so bits can only go from 1 to 0; unerased sectors keep
// their old zeros. With `erase_as_needed`, each spanned sector not yet erased in this write is
// erased first.
void Card::ProgramFlash(uint32_t address, std::span<const uint8_t> bytes, bool erase_as_needed) {
  if (bytes.empty()) return;
  if (erase_as_needed) {
    const uint32_t last = static_cast<uint32_t>((address + bytes.size() - 1) / kSector);
    for (uint32_t s = address / kSector; s <= last; ++s) {
      if (!erased_[s]) EraseSector(s);
    }
  }
  // NOR flash: programming can only clear bits.
  for (size_t i = 0; i < bytes.size(); ++i) flash_[address + i] &= bytes[i];
}

}  // namespace sim
