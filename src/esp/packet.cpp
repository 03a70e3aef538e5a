/*
 * Builds the bootloader's request packets, decodes its response frames and turns a response's
 * status bytes into success or an error. A request is an opcode, a data field (usually packed with
 * le) and a checksum word. A response frame is split into opcode, value word and data by
 * ParseResponse. CheckStatus then reads two status bytes at a position the caller chooses and
 * returns either a Reply or an error built from CommandError. Every such error wraps the shared
 * kErrCommandFailed value, so callers can match it through later wrapping.
 */
#include "esp/packet.h"

#include <cstdarg>
#include <cstdio>

#include "base/format.h"
#include "esp/format.h"

namespace esp {

// va_end must run only after VStrFormat has used the list, because the va_list is valid only
// between va_start and va_end.
std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = base::VStrFormat(fmt, ap);
  va_end(ap);
  return out;
}

const base::Error kErrCommandFailed = base::Error::New("command_failed", "command failed");

// Each word becomes four bytes, low byte first: 0x40001000 gives 00 10 00 40.
std::vector<uint8_t> le(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  out.reserve(words.size() * 4);
  for (uint32_t w : words) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
    out.push_back(static_cast<uint8_t>(w >> 16));
    out.push_back(static_cast<uint8_t>(w >> 24));
  }
  return out;
}

// Reads exactly four bytes from p, and the caller must make sure they exist. ParseResponse does
// this by checking for at least 8 bytes before reading at offset 4.
uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::vector<uint8_t> BuildRequest(uint8_t opcode, std::span<const uint8_t> data,
                                  uint32_t checksum_word) {
  std::vector<uint8_t> out;
  out.reserve(8 + data.size());
  out.push_back(0x00);
  out.push_back(opcode);
  // The length field is two bytes, low byte first: a 4-byte data field gives 04 00.
  out.push_back(static_cast<uint8_t>(data.size()));
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  // The checksum word fills bytes 4..7, so the data always starts at offset 8.
  auto cs = le({checksum_word});
  out.insert(out.end(), cs.begin(), cs.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<Response> ParseResponse(std::span<const uint8_t> frame) {
  // The length bytes at offsets 2..3 are not compared with the number of data bytes actually
  // present.
  if (frame.size() < 8 || frame[0] != 0x01) return std::nullopt;
  Response r;
  r.opcode = frame[1];
  r.value = ReadLE32(frame.data() + 4);
  r.data.assign(frame.begin() + 8, frame.end());
  return r;
}

bool IsUnsupportedReply(const Response& r) {
  // Looks only at the first two data bytes, whatever status position the command uses.
  return r.data.size() >= 2 && r.data[0] != 0 && r.data[1] == 0x05;
}

std::string CommandError::Text() const {
  return Format("failed to %s (status %02x %02x)", what.c_str(), status[0], status[1]);
}

base::Error CommandError::ToError() const {
  return base::Error::WithDetail("command_failed", Text(), *this, kErrCommandFailed);
}

base::Result<Reply> CheckStatus(const std::string& what, const Response& r, size_t p) {
  const auto& d = r.data;
  if (d.size() < p + 2) {
    // A field too short for the status position is still reported as a command failure when it
    // holds two bytes and the first is non-zero. For example, {1,5} with p=20 gives "status 01
    // 05", while {0,5} gives the byte-count message.
    if (d.size() < 2 || d[0] == 0) {
      return base::Error::New(
          Format("%s: only got a %d byte response", what.c_str(), static_cast<int>(d.size())));
    }
    return CommandError{what, {d[0], d[1]}}.ToError();
  }
  if (d[p] != 0) return CommandError{what, {d[p], d[p + 1]}}.ToError();
  Reply out;
  out.value = r.value;
  // Only d[0..p) is kept and the status pair is dropped: 22 zero bytes with p=20 return 20 bytes.
  out.data.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(p));
  return out;
}

uint8_t checksum(std::span<const uint8_t> data) {
  uint8_t c = 0xEF;
  for (uint8_t b : data) c ^= b;
  return c;
}

}  // namespace esp
