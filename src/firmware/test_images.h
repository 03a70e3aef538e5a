// Small hand-built images shared by this module's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/image_writer.h"

namespace firmware::testing {

// An application image with segments of the given data lengths, each filled
// with a pattern that depends on its position.
inline std::string App(std::vector<size_t> lengths, bool hash = true, uint16_t chip = 5) {
  ImageSpec spec;
  spec.chip_id = chip;
  spec.append_sha256 = hash;
  uint32_t address = 0x42000000;
  unsigned seed = 1;
  for (size_t len : lengths) {
    ImageSegment seg{address, std::string(len, '\0')};
    for (char& c : seg.data) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    address += static_cast<uint32_t>(len);
    spec.segments.push_back(std::move(seg));
  }
  return WriteImage(spec);
}

// The play table of the usual shape: nvs, phy_init, factory app and a storage
// partition; callers change it per case.
inline std::vector<TableEntry> PlayTable() {
  return {
      {"nvs", 1, 0x02, 0x9000, 0x6000},
      {"phy_init", 1, 0x01, 0xF000, 0x1000},
      {"factory", 0, 0x00, 0x10000, 0x200000},
      {"storage", 1, 0x82, 0x210000, 0x80000},
  };
}

// A merged file: a bootloader image at 0, `table` at 0x8000 (the table bytes
// as written), `app` at 0x10000; gaps are 0xFF as on erased flash.
inline std::string Merged(const std::string& table, const std::string& app) {
  std::string out = App({64}, true);
  out.resize(0x8000, static_cast<char>(0xFF));
  out += table;
  out.resize(0x10000, static_cast<char>(0xFF));
  out += app;
  return out;
}

inline std::string Merged(const std::vector<TableEntry>& entries, const std::string& app) {
  return Merged(WriteTable(entries), app);
}

}  // namespace firmware::testing
