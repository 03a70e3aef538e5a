// Request and response packets of the serial bootloader protocol (before
// SLIP framing), the status check and CommandError.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace esp {

// Opcodes.
inline constexpr uint8_t kOpMemBegin = 0x05;
inline constexpr uint8_t kOpMemEnd = 0x06;
inline constexpr uint8_t kOpMemData = 0x07;
inline constexpr uint8_t kOpSync = 0x08;
inline constexpr uint8_t kOpWriteReg = 0x09;
inline constexpr uint8_t kOpReadReg = 0x0A;
inline constexpr uint8_t kOpSpiSetParams = 0x0B;
inline constexpr uint8_t kOpSpiAttach = 0x0D;
inline constexpr uint8_t kOpChangeBaud = 0x0F;
inline constexpr uint8_t kOpFlashDeflBegin = 0x10;
inline constexpr uint8_t kOpFlashDeflData = 0x11;
inline constexpr uint8_t kOpFlashDeflEnd = 0x12;
inline constexpr uint8_t kOpSpiFlashMD5 = 0x13;
inline constexpr uint8_t kOpGetSecurityInfo = 0x14;
inline constexpr uint8_t kOpReadFlash = 0xD2;

// Little-endian packing of 32-bit words: every command's data field.
std::vector<uint8_t> le(std::initializer_list<uint32_t> words);
uint32_t ReadLE32(const uint8_t* p);

// 0x00, opcode, data length, checksum word, data.
std::vector<uint8_t> BuildRequest(uint8_t opcode, std::span<const uint8_t> data, uint32_t checksum);

// A decoded response: 0x01, opcode, length (not checked), value word, data.
struct Response {
  uint8_t opcode = 0;
  uint32_t value = 0;
  std::vector<uint8_t> data;  // everything from offset 8 to the end of the frame
};
// nullopt for a frame shorter than 8 bytes or not starting with 0x01.
std::optional<Response> ParseResponse(std::span<const uint8_t> frame);
// True when a reply to another opcode says "unknown command" (the ROM answers
// an unsupported opcode with status 1, error 5, under the previous opcode).
bool IsUnsupportedReply(const Response& r);

// The value word and the part of the data before the status bytes.
struct Reply {
  uint32_t value = 0;
  std::vector<uint8_t> data;
};

// A command that the chip answered with a failure status. Its error text is
// "failed to <what> (status %02x %02x)"; the error carries the record itself
// as its detail, read back through any wrapping with
// err.Detail<CommandError>().
struct CommandError {
  std::string what;
  uint8_t status[2] = {0, 0};

  std::string Text() const;
  base::Error ToError() const;
};
// Every error made by CommandError::ToError wraps this value.
extern const base::Error kErrCommandFailed;

// The status check of one response: with d the data field and p the status
// position, a short field fails with "<what>: only got a %d byte response"
// (or a CommandError when it starts non-zero), a non-zero d[p] with a
// CommandError; otherwise the value word and d[0..p).
base::Result<Reply> CheckStatus(const std::string& what, const Response& r, size_t status_pos);

// 0xEF XOR every byte: the checksum word of RAM and flash data blocks.
uint8_t checksum(std::span<const uint8_t> data);

}  // namespace esp
