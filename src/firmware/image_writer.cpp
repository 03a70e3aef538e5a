/*
 * Serializes an application image and a partition table into the byte layouts that recovery.cpp
 * reads back. WriteImage emits the 24-byte header and then each segment as load address, length
 * and data. It pads with zeros so that the XOR checksum is the last byte of a 16-byte block, and
 * can append the SHA-256 of everything before it. WriteTable emits 32-byte entries, an optional
 * MD5 entry and 0xFF padding, using the same little-endian helpers.
 */
#include "firmware/image_writer.h"

#include "firmware/digest.h"

namespace firmware {

namespace {

void PutLe16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first, so 0x12345678 becomes 78 56 34 12, the order Le32 in recovery.cpp reads.
void PutLe32(std::string& out, uint32_t v) {
  PutLe16(out, v & 0xFFFF);
  PutLe16(out, v >> 16);
}

}  // namespace

std::string WriteImage(const ImageSpec& spec) {
  std::string out;
  out.push_back(static_cast<char>(0xE9));
  // One byte only, and the reader accepts just 1 to 16 segments.
  out.push_back(static_cast<char>(spec.segments.size()));
  out.push_back(static_cast<char>(spec.spi_mode));
  out.push_back(static_cast<char>(spec.flash_size_freq));
  PutLe32(out, spec.entry_point);
  out.push_back(static_cast<char>(0xEE));  // SPI pin for WP: not used
  out.append(3, '\0');                     // SPI pin drive settings
  PutLe16(out, spec.chip_id);
  out.push_back('\0');  // legacy minimum revision
  PutLe16(out, spec.min_chip_revision);
  PutLe16(out, spec.max_chip_revision);
  out.append(4, '\0');  // reserved
  out.push_back(spec.append_sha256 ? 1 : 0);

  unsigned checksum = 0xEF;
  for (const ImageSegment& seg : spec.segments) {
    PutLe32(out, seg.load_address);
    PutLe32(out, static_cast<uint32_t>(seg.data.size()));
    out += seg.data;
    for (unsigned char c : seg.data) checksum ^= c;
  }
  // At least one padding byte is always added: 40 bytes so far gives 48 and 48 gives 64, so the
  // checksum lands at offset 47 or 63.
  const size_t length = (out.size() / 16 + 1) * 16;
  out.resize(length - 1, '\0');
  out.push_back(static_cast<char>(checksum & 0xFF));
  if (spec.append_sha256) out += Sha256(out);
  return out;
}

std::string WriteTable(const std::vector<TableEntry>& entries, bool with_md5, size_t padded_to) {
  std::string out;
  for (const TableEntry& e : entries) {
    out.push_back(static_cast<char>(0xAA));
    out.push_back(0x50);
    out.push_back(static_cast<char>(e.typ));
    out.push_back(static_cast<char>(e.subtype));
    PutLe32(out, e.offset);
    PutLe32(out, e.size);
    // A label of exactly 16 bytes leaves no 0x00 in the field, which layoutPlan refuses.
    std::string label = e.label.substr(0, 16);
    label.resize(16, '\0');
    out += label;
    PutLe32(out, e.flags);
  }
  if (with_md5) {
    // The MD5 covers only the entries, taken before the checksum entry itself is appended.
    const std::string md5 = Md5(out);
    out.push_back(static_cast<char>(0xEB));
    out.push_back(static_cast<char>(0xEB));
    out.append(14, static_cast<char>(0xFF));
    out += md5;
  }
  if (out.size() < padded_to) out.resize(padded_to, static_cast<char>(0xFF));
  return out;
}

}  // namespace firmware
