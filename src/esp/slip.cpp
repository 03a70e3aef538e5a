/*
 * Wraps packets in SLIP frames and unwraps them from a byte stream. SlipDecoder keeps line bytes
 * in raw_ and reads them from raw_pos_ onward. in_frame_, escape_ and frame_ carry a partial frame
 * from one Next call to the next. Callers Append each chunk, then call Next until it gives nullopt
 * or an error.
 */
#include "esp/slip.h"

#include <cstdio>

namespace esp {

std::vector<uint8_t> SlipEncode(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  // The reserve covers the two delimiters plus about one escape per 32 bytes. Denser escapes only
  // cost a reallocation.
  out.reserve(packet.size() + packet.size() / 32 + 2);
  out.push_back(kSlipEnd);
  for (uint8_t b : packet) {
    if (b == kSlipEnd) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEnd);
    } else if (b == kSlipEsc) {
      out.push_back(kSlipEsc);
      out.push_back(kSlipEscEsc);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kSlipEnd);
  return out;
}

void SlipDecoder::Append(std::span<const uint8_t> bytes) {
  // A fully read buffer is emptied. A read prefix over 64 KiB that is also more than half the
  // buffer is erased, so raw_ stays bounded without shifting bytes on every call. Example: with
  // 100000 bytes and 70000 read, 30000 remain.
  if (raw_pos_ == raw_.size()) {
    raw_.clear();
    raw_pos_ = 0;
  } else if (raw_pos_ > 65536 && raw_pos_ * 2 > raw_.size()) {
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_pos_));
    raw_pos_ = 0;
  }
  raw_.insert(raw_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<std::vector<uint8_t>>> SlipDecoder::Next() {
  while (raw_pos_ < raw_.size()) {
    const uint8_t b = raw_[raw_pos_++];
    // Outside a frame, every byte but 0xC0 is dropped, which skips line noise and the tail of an
    // abandoned frame.
    if (!in_frame_) {
      if (b == kSlipEnd) {
        in_frame_ = true;
        escape_ = false;
        frame_.clear();
      }
      continue;
    }
    if (escape_) {
      escape_ = false;
      if (b == kSlipEscEnd) {
        frame_.push_back(kSlipEnd);
      } else if (b == kSlipEscEsc) {
        frame_.push_back(kSlipEsc);
      } else {
        // The next 0xC0 after this opens a fresh frame.
        in_frame_ = false;
        frame_.clear();
        char text[64];
        std::snprintf(text, sizeof text, "invalid SLIP escape 0xdb 0x%02x", b);
        return base::Error::New(text);
      }
      continue;
    }
    if (b == kSlipEsc) {
      escape_ = true;
    } else if (b == kSlipEnd) {
      // An empty frame means a doubled delimiter: stay inside, as a frame start.
      if (!frame_.empty()) {
        in_frame_ = false;
        std::optional<std::vector<uint8_t>> out(std::move(frame_));
        // A moved-from vector has unspecified contents, so frame_ is emptied here for the next
        // frame.
        frame_ = {};
        return out;
      }
    } else {
      frame_.push_back(b);
    }
  }
  // The partial frame state survives for the bytes of the next Append.
  return std::optional<std::vector<uint8_t>>();
}

void SlipDecoder::Reset() {
  raw_.clear();
  raw_pos_ = 0;
  in_frame_ = false;
  escape_ = false;
  frame_.clear();
}

}  // namespace esp
