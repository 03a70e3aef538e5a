/*
 * Turns Json values into text and back, and offers small encoders. Each encoder passes the library
 * dump through EscapeForMarkup, so output never holds a raw <, >, & or the two line-separator
 * characters. ParseJson parses without exceptions and parses again only on failure, to obtain the
 * library's message. Base64Encode and Base64Decode share the standard alphabet with padding;
 * HexLower and Quote render bytes for messages.
 */
#include "base/json.h"

#include <array>
#include <cstdio>

namespace base {

namespace {

// <, >, & never occur in JSON outside strings, and the U+2028/U+2029 byte
// sequences only inside strings, so a pass over the dumped text is exact.
std::string EscapeForMarkup(std::string text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // Two more bytes must exist before they are read; otherwise the byte is copied unchanged.
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Dump(const Json& value, int indent) {
  // An indent of -1 gives compact output and 2 gives indented output. Non-ASCII stays as UTF-8,
  // and invalid UTF-8 is replaced instead of throwing.
  return EscapeForMarkup(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// EncodeReply is the compact text plus a newline; EncodeCompact has no newline.
std::string EncodeReply(const Json& value) { return Dump(value, -1) + "\n"; }
std::string EncodeCompact(const Json& value) { return Dump(value, -1); }
std::string EncodeIndented(const Json& value) { return Dump(value, 2); }

Result<Json> ParseJson(std::string_view text) {
  // With no callback and exceptions off, a parse failure yields a discarded value instead of
  // throwing.
  Json out = Json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) {
    // Parse once more with exceptions to get the position-bearing message.
    try {
      Json again = Json::parse(text.begin(), text.end());
      (void)again;
    } catch (const Json::exception& e) {
      return Error::New("bad_json", e.what());
    }
    // Reached only if the second parse unexpectedly succeeds.
    return Error::New("bad_json", "invalid JSON");
  }
  return out;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Output is 4 characters per 3 bytes, rounded up; for example, 5 bytes give 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes pack into 24 bits, which are split into four 6-bit alphabet indices.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters plus "==", and two give three plus "="; for example,
  // "M" encodes as "TQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  // The reverse table is built once; -1 marks bytes outside the alphabet.
  static const std::array<int8_t, 256> kRev = [] {
    std::array<int8_t, 256> r{};
    r.fill(-1);
    for (int i = 0; i < 64; ++i) r[static_cast<uint8_t>(kB64[i])] = static_cast<int8_t>(i);
    return r;
  }();
  // Only padded input is accepted, so the length must be a multiple of 4.
  if (in.size() % 4 != 0) return Error::New("bad_base64", "illegal base64 data: bad length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int d;
      // '=' is allowed only in the last group, at position 2 or 3. Once padding starts, any later
      // data character is rejected, so "AB=C" fails at byte 3.
      if (c == '=' && i + 4 == in.size() && j >= 2) {
        d = 0;
        ++pad;
      } else {
        if (pad) return Error::New("bad_base64", "illegal base64 data at input byte " + std::to_string(i + j));
        d = kRev[static_cast<uint8_t>(c)];
        if (d < 0) return Error::New("bad_base64", "illegal base64 data at input byte " + std::to_string(i + j));
      }
      // Padding contributes zero bits, so each group still fills 24 bits.
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    // One pad yields two bytes and two pads yield one.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// Example: bytes 0x0f 0xa0 give "0fa0".
std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL print as \xNN; bytes from 0x80 up are copied unchanged.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace base
