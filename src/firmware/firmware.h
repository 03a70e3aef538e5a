// The quick firmware checks made before a USB flash and after every firmware
// download: the file is there, not empty, fits the card's 8 MiB flash, has the
// expected size and SHA-256, and starts with an Espressif image header built
// for the ESP32-C3. Nothing here touches a card or writes anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace firmware {

// Distinct error values; callers recognise them with Error::Is(), also when
// they come back wrapped (the job manager picks its error code by them).
extern const base::Error ErrFirmwareEmpty;   // "firmware file is empty"
extern const base::Error ErrNotFirmware;     // "not an ESP firmware image"
extern const base::Error ErrWrongChip;       // "firmware is not built for ESP32-C3 (AI Velmora)"
extern const base::Error ErrTooLarge;        // "firmware is larger than the 8 MB AI Velmora flash"
extern const base::Error ErrSizeMismatch;    // "firmware size mismatch"
extern const base::Error ErrSHA256Mismatch;  // "firmware SHA-256 mismatch"

// The card's flash size: the largest file that may be written to it.
inline constexpr int64_t kFlashSize = 0x800000;
// ESP32-C3 chip id in the image header.
inline constexpr int kChipIdEsp32C3 = 5;
inline constexpr unsigned char kImageMagic = 0xE9;

// Checks the first bytes of a file (16 are needed): ErrFirmwareEmpty when
// there are none, ErrNotFirmware when fewer than 16 or no image magic, and
// ErrWrongChip wrapped as "... (chip id 0x%04x)" for another chip.
base::Error CheckHeader(std::string_view first_bytes);

// Checks the file at `path`. `expected_size` <= 0 is not compared; an empty
// `expected_sha256` (hexadecimal, any case) is not compared. The digest is
// streamed, so memory use does not grow with the file. File system failures
// come back as the system's own error (base::OsError).
base::Error Verify(const std::string& path, int64_t expected_size,
                   std::string_view expected_sha256);

}  // namespace firmware
