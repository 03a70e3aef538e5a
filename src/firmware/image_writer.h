// Writers of the two formats the checks read: Espressif application images
// and ESP-IDF partition tables. The build-time factory generator makes its
// stand-in images with them, and the tests and fuzz seeds build their small
// images with them, so every producer agrees with the reader byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace firmware {

struct ImageSegment {
  uint32_t load_address = 0;
  std::string data;
};

struct ImageSpec {
  std::vector<ImageSegment> segments;
  uint16_t chip_id = 5;
  uint32_t entry_point = 0;
  bool append_sha256 = true;
  // Header byte 2 and 3: SPI mode (2 = DIO) and flash size / frequency
  // (0x3F: 8 MB at 80 MHz). Read by the ROM, not by these checks.
  uint8_t spi_mode = 2;
  uint8_t flash_size_freq = 0x3F;
  uint16_t min_chip_revision = 3;    // v0.3
  uint16_t max_chip_revision = 199;  // v1.99
};

// Header, segments, zero padding, the checksum at the 16-byte boundary, and
// the SHA-256 of all that when `append_sha256`.
std::string WriteImage(const ImageSpec& spec);

struct TableEntry {
  std::string label;  // at most 16 bytes; zero-padded
  int typ = 0;
  int subtype = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// The 32-byte entries, then (when `with_md5`) the checksum entry 0xEB 0xEB,
// fourteen 0xFF and the MD5 of the entries, padded with 0xFF to `padded_to`
// bytes (no padding when 0).
std::string WriteTable(const std::vector<TableEntry>& entries, bool with_md5 = true,
                       size_t padded_to = 3072);

}  // namespace firmware
