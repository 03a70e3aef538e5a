// SLIP framing of the serial bootloader protocol.
//
// Frames are delimited by 0xC0; inside a frame 0xC0 travels as 0xDB 0xDC and
// 0xDB as 0xDB 0xDD. The decoder keeps its state between calls, so a frame
// cut by a read deadline continues with the next bytes, and bytes after the
// end of a frame stay buffered for the next call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace esp {

inline constexpr uint8_t kSlipEnd = 0xC0;
inline constexpr uint8_t kSlipEsc = 0xDB;
inline constexpr uint8_t kSlipEscEnd = 0xDC;
inline constexpr uint8_t kSlipEscEsc = 0xDD;

// 0xC0, the escaped packet, 0xC0.
std::vector<uint8_t> SlipEncode(std::span<const uint8_t> packet);

// Not thread-safe; one per link.
class SlipDecoder {
 public:
  // Buffers raw bytes from the line.
  void Append(std::span<const uint8_t> bytes);
  // Decodes buffered bytes: a complete frame, nullopt once the buffer is used
  // up without completing one, or "invalid SLIP escape 0xdb 0x%02x" (the
  // partial frame is then abandoned).
  base::Result<std::optional<std::vector<uint8_t>>> Next();
  // Forgets buffered bytes and any partial frame.
  void Reset();

  bool has_raw() const { return raw_pos_ < raw_.size(); }
  bool in_frame() const { return in_frame_; }

 private:
  std::vector<uint8_t> raw_;
  size_t raw_pos_ = 0;
  bool in_frame_ = false;
  bool escape_ = false;
  std::vector<uint8_t> frame_;
};

}  // namespace esp
