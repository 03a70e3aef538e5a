/*
 * Maps raw values read from a chip to names and sizes through constant tables, each searched
 * linearly. An unknown chip id or magic gives nullopt, and an unknown capacity code gives 0.
 */
#include "esp/target_esp32c3.h"

#include <array>
#include <utility>

namespace esp::c3 {

namespace {

constexpr std::array<std::pair<uint32_t, std::string_view>, 9> kChipIds = {{
    {2, "ESP32-S2"},
    {5, "ESP32-C3"},
    {9, "ESP32-S3"},
    {12, "ESP32-C2"},
    {13, "ESP32-C6"},
    {16, "ESP32-H2"},
    {18, "ESP32-P4"},
    {20, "ESP32-C61"},
    {23, "ESP32-C5"},
}};

// Several magic values map to the same name. Each value appears once, so the linear search has a
// single match.
constexpr std::array<std::pair<uint32_t, std::string_view>, 11> kMagics = {{
    {0x00F01D83, "ESP32"},
    {0x000007C6, "ESP32-S2"},
    {0xFFF0C101, "ESP8266"},
    {0x6921506F, "ESP32-C3"},
    {0x1B31506F, "ESP32-C3"},
    {0x4881606F, "ESP32-C3"},
    {0x4361606F, "ESP32-C3"},
    {0x6F51306F, "ESP32-C2"},
    {0x7C41A06F, "ESP32-C2"},
    {0x2CE0806F, "ESP32-C6"},
    {0xD7B73E80, "ESP32-H2"},
}};

// Different codes can give the same size. For example, 0x12 and 0x32 both give 0x40000.
constexpr std::array<std::pair<uint8_t, uint32_t>, 23> kFlashSizes = {{
    {0x12, 0x40000},    {0x13, 0x80000},   {0x14, 0x100000},  {0x15, 0x200000},   {0x16, 0x400000},
    {0x17, 0x800000},   {0x18, 0x1000000}, {0x19, 0x2000000}, {0x1A, 0x4000000},  {0x1B, 0x8000000},
    {0x1C, 0x10000000}, {0x20, 0x4000000}, {0x21, 0x8000000}, {0x22, 0x10000000}, {0x32, 0x40000},
    {0x33, 0x80000},    {0x34, 0x100000},  {0x35, 0x200000},  {0x36, 0x400000},   {0x37, 0x800000},
    {0x38, 0x1000000},  {0x39, 0x2000000}, {0x3A, 0x4000000},
}};

}  // namespace

std::optional<std::string_view> ChipNameById(uint32_t id) {
  for (const auto& [k, v] : kChipIds) {
    if (k == id) return v;
  }
  return std::nullopt;
}

std::optional<std::string_view> ChipNameByMagic(uint32_t magic) {
  for (const auto& [k, v] : kMagics) {
    if (k == magic) return v;
  }
  return std::nullopt;
}

// Example: code 0x16 returns 0x400000, and code 0x1D, which is absent, returns 0.
uint32_t FlashSizeByCapacityCode(uint8_t code) {
  for (const auto& [k, v] : kFlashSizes) {
    if (k == code) return v;
  }
  return 0;
}

}  // namespace esp::c3
