// ESP32-C3 facts: register addresses, magic values and the constant tables.
// Hardware facts only; no behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace esp::c3 {

// Chip detection register: its value tells the chip family.
inline constexpr uint32_t kChipMagicReg = 0x40001000;

// RTC watchdog (RTC_CNTL) and super watchdog.
inline constexpr uint32_t kRtcWdtConfig0 = 0x60008090;
inline constexpr uint32_t kRtcWdtConfig1 = 0x60008094;
inline constexpr uint32_t kRtcWdtWprotect = 0x600080A8;
inline constexpr uint32_t kRtcWdtWkey = 0x50D83AA1;
inline constexpr uint32_t kSwdConf = 0x600080AC;
inline constexpr uint32_t kSwdWprotect = 0x600080B0;
inline constexpr uint32_t kSwdWkey = 0x8F1D312A;
inline constexpr uint32_t kSwdAutoFeedEn = 1u << 31;
// RTC watchdog: enabled, stage 0 resets the system, as used for a restart.
inline constexpr uint32_t kRtcWdtResetConfig0 = 0xD0000102;
inline constexpr uint32_t kRtcWdtResetTicks = 2000;

// SPI1 (flash) controller registers for user commands.
inline constexpr uint32_t kSpiCmd = 0x60002000;
inline constexpr uint32_t kSpiUser = 0x60002018;
inline constexpr uint32_t kSpiUser2 = 0x60002020;
inline constexpr uint32_t kSpiMisoDlen = 0x60002028;
inline constexpr uint32_t kSpiW0 = 0x60002058;
inline constexpr uint32_t kSpiCmdUsr = 1u << 18;
inline constexpr uint32_t kSpiUserCommandMiso = 0x90000000;   // USR_COMMAND | USR_MISO
inline constexpr uint32_t kSpiUser2CommandBits = 0x70000000;  // 8-bit command phase
inline constexpr uint8_t kSpiFlashReadId = 0x9F;

// eFuse read registers.
inline constexpr uint32_t kEfuseMac0 = 0x60008844;
inline constexpr uint32_t kEfuseMac1 = 0x60008848;
inline constexpr uint32_t kEfuseRdRepeat1 = 0x60008834;  // SPI_BOOT_CRYPT_CNT at bits 18..20
inline constexpr uint32_t kEfuseRdRepeat2 = 0x60008838;  // SECURE_BOOT_EN at bit 20
inline constexpr uint32_t kEfuseCryptCntMask = 0x1C0000;
inline constexpr uint32_t kEfuseSecureBootBit = 1u << 20;

// Chip id of "get security info" (bytes 12..15) -> name; nullopt when unknown.
std::optional<std::string_view> ChipNameById(uint32_t id);
// Detection-register value -> name; nullopt when unknown.
std::optional<std::string_view> ChipNameByMagic(uint32_t magic);
// JEDEC capacity code -> flash size in bytes; 0 when unknown.
uint32_t FlashSizeByCapacityCode(uint8_t code);

}  // namespace esp::c3
