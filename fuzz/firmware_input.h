// How the firmware fuzz targets turn a fuzzer input into a file.
//
// Partition tables live at 0x8000 and the application of a merged image at
// 0x10000, so a fuzzer that mutates whole files spends nearly all its work on
// padding. Inputs whose first byte is odd are therefore "compact": the next
// 3072 bytes are the table area placed at 0x8000 of an erased (0xFF) file and
// whatever follows is placed at 0x10000. Even first bytes take the rest of the
// input as the file itself, so truncations and bare images are reached too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzinput {

inline constexpr size_t kTableAt = 0x8000;
inline constexpr size_t kTableArea = 3072;
inline constexpr size_t kAppAt = 0x10000;

inline std::string File(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const size_t n = size - 1;
  if ((data[0] & 1) == 0) return std::string(rest, n);
  std::string file(kTableAt, static_cast<char>(0xFF));
  file.append(rest, n < kTableArea ? n : kTableArea);
  if (n > kTableArea) {
    file.resize(kAppAt, static_cast<char>(0xFF));
    file.append(rest + kTableArea, n - kTableArea);
  }
  return file;
}

// The inverse for seeds: a compact input holding `table` and `app`.
inline std::string Compact(const std::string& table, const std::string& app) {
  std::string in(1, '\x01');
  std::string area = table.substr(0, kTableArea);
  area.resize(kTableArea, static_cast<char>(0xFF));
  return in + area + app;
}

// A raw input: the file as it is.
inline std::string Raw(const std::string& file) { return std::string(1, '\x00') + file; }

}  // namespace fuzzinput
