// The thorough check made before a play is installed wirelessly through the
// card's installer: find the application image in the file, walk its
// segments, check its checksum and appended hash, parse the partition table
// and prove that the play's partitions fit in the space the installer leaves
// free. Works on the whole file in memory (at most 8 MiB is accepted).
//
// Files are either a bare application image (the application starts at 0) or
// a merged flash image (bootloader at 0, partition table at 0x8000,
// application at 0x10000).
//
// Wherever a single byte of the file is tested, a byte beyond the end of the
// file (or before its start) reads as -1 and so matches no value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace firmware {

// FitError: the failures of InspectRecovery. It is a base::Error whose code is
// the kind (one of the texts below) and whose text is the detail alone.
using FitKind = std::string_view;
inline constexpr FitKind kFitImage = "image";            // not an acceptable image
inline constexpr FitKind kFitAppTooBig = "app_too_big";  // application over 6 MiB
inline constexpr FitKind kFitNoSpace = "no_space";       // something does not fit
inline constexpr FitKind kFitChecksum = "checksum";      // file SHA-256 differs

base::Error FitError(FitKind kind, std::string detail);
// The kind of a FitError anywhere in `err`'s chain; empty when there is none.
std::string FitKindOf(const base::Error& err);

// Layout of the card's installer.
inline constexpr int64_t kStandardAppOffset = 0x10000;
inline constexpr int64_t kMaxAppSize = 0x600000;     // also the largest bare file
inline constexpr int64_t kPlayAreaEnd = 0x6B8000;    // the installer owns the rest
inline constexpr int64_t kMaxMergedSize = 0x800000;  // the card's flash
inline constexpr size_t kMaxPlayEntries = 30;

// Partition table of a merged image.
inline constexpr int64_t kTableOffset = 0x8000;
inline constexpr int64_t kTableAreaEnd = 0x8C00;  // 3072 bytes, 96 entries
inline constexpr int64_t kEntrySize = 32;

struct RecoveryImage {
  int64_t app_offset = 0;  // 0 for a bare application, 0x10000 when merged
  int64_t app_length = 0;  // image length, checksum and appended hash included
  bool merged = false;
  std::string sha256;  // of the whole file, 64 lower-case hex characters
};

// Checks `file` (its whole bytes). An empty `expected_sha256` is not compared;
// otherwise it matches ignoring case. Every failure is a FitError.
base::Result<RecoveryImage> InspectRecovery(std::string_view file,
                                            std::string_view expected_sha256);

// ---- The steps of InspectRecovery, exposed for tests and fuzzing. ----

// One parsed partition table entry.
struct partition {
  int typ = 0;
  int subtype = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string label;
  uint32_t flags = 0;
  int index = 0;             // position in the table, from 0
  bool labelHasNul = false;  // the 16-byte label field holds a 0x00 byte
};

// One entry of a layout plan.
struct plan {
  partition p;
  int64_t target = 0;  // flash offset where it will live; 0 = still to be placed
};

// The length of the application image starting at `start` (checksum and
// appended hash included), or a FitError of kind "image".
base::Result<int64_t> imageLength(std::string_view file, int64_t start);

// The merged image's table in table order; empty when there is no usable one.
std::vector<partition> parseTable(std::string_view file);

// Proves that `entries` (the file's table) can be installed by the card's
// installer and returns the size of the standard application partition.
base::Result<int64_t> planLayout(std::string_view file, const std::vector<partition>& entries);

// planLayout with its whole plan: every kept entry with the flash offset it
// was given. Only the application size leaves planLayout; tests look at the
// targets to see that everything was placed where the rules say.
struct Layout {
  std::vector<plan> plans;
  int64_t app_size = 0;
};
base::Result<Layout> layoutPlan(std::string_view file, const std::vector<partition>& entries);

}  // namespace firmware
