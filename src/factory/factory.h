// The firmware a card leaves the factory with, carried inside the program so
// that a card can be restored without any download: the set's table, a layout
// check that keeps it away from the card's identity area, an integrity check
// of the carried bytes, and extraction into a folder for the restore job.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "embed.h"

namespace factory {

// One file of the set.
struct Segment {
  int64_t Offset = 0;  // flash offset where the file is written
  std::string Name;    // file name in the carried "firmware/" folder and on disk
  int64_t Size = 0;    // exact length in bytes
  std::string SHA256;  // 64 lower-case hexadecimal characters

  int64_t End() const { return Offset + Size; }
};

// The set's name: it names the extraction folder and the self-test prints it.
inline constexpr std::string_view kFirmwareName = "AI-Velmora-Factory-Default-v1.1.2";

// The card's identity area (partition "cardid"): never part of the set.
inline constexpr int64_t kIdentityStart = 0x356000;
inline constexpr int64_t kIdentityEnd = 0x35A000;  // exclusive
inline constexpr int64_t kFlashSize = 0x800000;

// Wrapped by every integrity failure, so callers can recognise them.
extern const base::Error ErrFactoryIntegrity;  // "factory firmware failed its integrity check"

// The set, in the order the restore job writes it.
std::span<const Segment> Segments();

// The carried files, named "firmware/" + Segment::Name.
std::span<const embed::File> CarriedFiles();

// Fails when a segment overlaps the identity area or lies outside 8 MiB.
base::Error CheckLayout(std::span<const Segment> segments);

// Checks the carried set: its layout, then each file's presence, size and digest.
base::Error Verify();

// Writes the set into parent/kFirmwareName (created 0755 with its parents)
// and returns that folder. Files already there and intact are left alone;
// missing or damaged ones are replaced atomically (base::WriteFileAtomic),
// mode 0644 whatever the umask. Safe to call again; concurrent calls for the
// same folder are not (the core serialises restores).
base::Result<std::string> Extract(const std::string& parent);

// ---- Steps, exposed for tests. ----

// One file's bytes against its segment: size first, then digest (exact,
// case-sensitive: the table holds lower-case).
base::Error check(const Segment& segment, std::string_view bytes);

// Verify over any set and carried files.
base::Error verifySet(std::span<const Segment> segments, std::span<const embed::File> files);

// Extract over any set and carried files.
base::Result<std::string> extractSet(const std::string& parent, std::span<const Segment> segments,
                                     std::span<const embed::File> files);

}  // namespace factory
