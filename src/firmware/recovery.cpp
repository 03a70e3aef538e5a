/*
 * Validates a firmware file before installation and returns a RecoveryImage or a FitError whose
 * code names the kind of failure. InspectRecovery decides whether the file is merged (parseTable
 * finds a table with an app at 0x10000 and the magic byte is there) or bare. It then runs
 * imageLength on the application and, for merged files, planLayout on the table. layoutPlan checks
 * the table's MD5 entry and per-entry rules, then gives each data partition that runs into the
 * installer's area a new offset by first fit.
 */
#include "firmware/recovery.h"

#include <algorithm>
#include <set>

#include "firmware/digest.h"
#include "firmware/firmware.h"

namespace firmware {

namespace {

// 24-byte header + 8-byte segment header + 1 data byte; imageLength also refuses zero-length
// segments, so no valid image is shorter.
constexpr int64_t kMinImageBytes = 33;  // header, one segment header, one data byte
constexpr int64_t kHeaderSize = 24;
constexpr int64_t kSegmentHeaderSize = 8;
constexpr int kMaxSegments = 16;
constexpr unsigned kChecksumSeed = 0xEF;
constexpr int64_t kHashSize = 32;
constexpr int64_t kMinPartitionOffset = 0x9000;
constexpr int64_t kMaxPartitionEnd = 0x1000000;
constexpr int64_t kPage = 0x1000;
constexpr int64_t kAppAlign = 0x10000;

constexpr int kTypeApp = 0;
constexpr int kTypeData = 1;
constexpr int kSubtypeNvs = 0x02;
constexpr int kSubtypeFactory = 0x00;
constexpr int kSubtypeOta0 = 0x10;
constexpr int kSubtypeOtaLast = 0x1F;
constexpr int kSubtypeTest = 0x20;

// The byte at `i`, or -1 outside the file.
int At(std::string_view b, int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(b.size())) return -1;
  return static_cast<unsigned char>(b[static_cast<size_t>(i)]);
}

// Callers have checked that the four bytes exist.
uint32_t Le32(std::string_view b, int64_t i) {
  // No bounds check here; every caller first proves that four bytes remain, through the size
  // checks in imageLength or parseTable.
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + i);
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int64_t Size(std::string_view b) { return static_cast<int64_t>(b.size()); }

// Half-open ranges: [0x10000, 0x20000) and [0x20000, 0x30000) share only an end point and do not
// overlap.
bool Overlaps(int64_t a_start, int64_t a_size, int64_t b_start, int64_t b_size) {
  return a_start < b_start + b_size && b_start < a_start + a_size;
}

base::Error ImageError(std::string detail) { return FitError(kFitImage, std::move(detail)); }

}  // namespace

base::Error FitError(FitKind kind, std::string detail) {
  return base::Error::New(std::string(kind), std::move(detail));
}

std::string FitKindOf(const base::Error& err) {
  // Walks the cause chain and returns the first code that is one of the four kinds, so a FitError
  // wrapped by other errors is still found.
  for (base::Error e = err; !e.ok(); e = e.cause()) {
    const std::string& code = e.code();
    if (code == kFitImage || code == kFitAppTooBig || code == kFitNoSpace || code == kFitChecksum) {
      return code;
    }
  }
  return "";
}

base::Result<int64_t> imageLength(std::string_view b, int64_t start) {
  const int64_t size = Size(b);
  // Checking size - start before any read also rejects a start past the end, such as start 80 in
  // an 80-byte file.
  if (start < 0 || size - start < kMinImageBytes || At(b, start) != kImageMagic) {
    return ImageError("no ESP32 app image found in the firmware");
  }
  const int count = At(b, start + 1);
  // The count byte is 0 to 255; only 1 to 16 is accepted.
  if (count == 0 || count > kMaxSegments) {
    return ImageError("the firmware app image's segment count is invalid");
  }
  unsigned checksum = kChecksumSeed;
  int64_t pos = start + kHeaderSize;
  for (int i = 0; i < count; ++i) {
    if (size - pos < kSegmentHeaderSize) return ImageError("the firmware app image is incomplete");
    // pos points at the segment's load address, which is not checked; the length follows it at pos
    // + 4.
    const int64_t len = Le32(b, pos + 4);
    pos += kSegmentHeaderSize;
    // Comparing with the bytes left after pos, rather than adding len to pos, keeps a length like
    // 0xFFFFFFFF from running past the end.
    if (len == 0 || len > size - pos) {
      return ImageError("the firmware app image's data is incomplete");
    }
    for (int64_t j = pos; j < pos + len; ++j) checksum ^= static_cast<unsigned char>(b[j]);
    pos += len;
  }
  // Same rounding as WriteImage: segments ending 40 bytes in give a length of 48, with the
  // checksum at byte 47.
  const int64_t length = ((pos - start) / 16 + 1) * 16;
  if (size - start < length || At(b, start + length - 1) != static_cast<int>(checksum & 0xFF)) {
    return ImageError("firmware app image check failed");
  }
  // Header byte 23 is the hash flag; any value but 1 means no hash follows.
  if (At(b, start + 23) != 1) return length;
  // The hash covers header, segments, padding and checksum, and must be the 32 bytes right after
  // them.
  if (size - start - length < kHashSize ||
      Sha256(b.substr(static_cast<size_t>(start), static_cast<size_t>(length))) !=
          b.substr(static_cast<size_t>(start + length), kHashSize)) {
    return ImageError("firmware app SHA-256 check failed");
  }
  return length + kHashSize;
}

// Failure is signalled by an empty vector, not an error, so InspectRecovery can fall back to
// treating the file as a bare application.
std::vector<partition> parseTable(std::string_view b) {
  const int64_t size = Size(b);
  if (size < kTableOffset + kEntrySize || At(b, kTableOffset) != 0xAA ||
      At(b, kTableOffset + 1) != 0x50) {
    return {};
  }
  std::vector<partition> entries;
  // At most 96 entries fit before kTableAreaEnd; a full area needs no end marker.
  for (int64_t off = kTableOffset; off < kTableAreaEnd; off += kEntrySize) {
    if (off + kEntrySize > size) return {};
    const int b0 = At(b, off);
    const int b1 = At(b, off + 1);
    // 0xFF 0xFF is erased padding and 0xEB 0xEB is the MD5 entry; either ends the table, and
    // neither is kept.
    if ((b0 == 0xFF && b1 == 0xFF) || (b0 == 0xEB && b1 == 0xEB)) break;
    if (b0 != 0xAA || b1 != 0x50) return {};
    partition p;
    p.typ = At(b, off + 2);
    p.subtype = At(b, off + 3);
    p.offset = Le32(b, off + 4);
    p.size = Le32(b, off + 8);
    const std::string_view label_field = b.substr(static_cast<size_t>(off + 12), 16);
    // The label stops at the first 0x00 or 0xFF; with neither, npos keeps all 16 bytes.
    const size_t label_end = label_field.find_first_of(std::string_view("\x00\xFF", 2));
    p.label = std::string(label_field.substr(0, label_end));
    p.labelHasNul = label_field.find('\0') != std::string_view::npos;
    p.flags = Le32(b, off + 28);
    p.index = static_cast<int>(entries.size());
    // offset and size are widened to int64_t before adding, so the sum of two 32-bit values cannot
    // wrap.
    if (p.size == 0 || p.offset < kMinPartitionOffset || p.offset + p.size > kMaxPartitionEnd) {
      return {};
    }
    entries.push_back(std::move(p));
  }
  if (std::none_of(entries.begin(), entries.end(),
                   [](const partition& p) { return p.typ == kTypeApp; })) {
    return {};
  }
  std::vector<const partition*> by_offset;
  for (const partition& p : entries) by_offset.push_back(&p);
  // Adjacent entries in offset order are enough to find any overlap; two entries at one offset
  // always overlap because size 0 was refused above.
  std::stable_sort(by_offset.begin(), by_offset.end(),
                   [](const partition* a, const partition* c) { return a->offset < c->offset; });
  for (size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i]->offset < by_offset[i - 1]->offset + by_offset[i - 1]->size) return {};
  }
  return entries;
}

base::Result<Layout> layoutPlan(std::string_view b, const std::vector<partition>& entries) {
  // More than 30 entries is refused before the checksum is even looked at.
  if (entries.size() > kMaxPlayEntries) {
    return ImageError("the firmware partition table is invalid");
  }
  const int64_t n = static_cast<int64_t>(entries.size());
  // The MD5 entry must sit directly after the n entries, with its MD5 at bytes 16 to 31 of that
  // entry; an empty list makes the first entry the slot.
  const int64_t slot = kTableOffset + kEntrySize * n;
  if (Size(b) < slot + kEntrySize || At(b, slot) != 0xEB || At(b, slot + 1) != 0xEB ||
      Md5(b.substr(kTableOffset, static_cast<size_t>(kEntrySize * n))) !=
          b.substr(static_cast<size_t>(slot + 16), 16)) {
    return ImageError("firmware partition table check failed");
  }

  Layout layout;
  std::set<std::string> seen;
  bool has_app = false;
  bool has_nvs = false;
  for (const partition& entry : entries) {
    partition p = entry;
    const bool typ_ok = p.typ == kTypeApp || p.typ == kTypeData;
    // Every kept entry must have a unique label that ends in 0x00, zero flags, type app or data,
    // must end within the 8 MiB flash and be aligned to 4 KiB pages, and apps to 64 KiB.
    if (p.label.empty() || seen.count(p.label) != 0 || !p.labelHasNul || p.flags != 0 || !typ_ok ||
        p.offset + p.size > kMaxMergedSize || p.offset % kPage != 0 || p.size % kPage != 0 ||
        (p.typ == kTypeApp && p.offset % kAppAlign != 0)) {
      return ImageError("the firmware's partition format isn't supported");
    }
    seen.insert(p.label);

    if (p.label == "netcfg") {
      if (p.typ != kTypeData || p.subtype != kSubtypeNvs) {
        return ImageError("the firmware's Wi-Fi partition is invalid");
      }
      continue;  // the installer keeps its own Wi-Fi settings
    }
    if (p.label == "recovery") {
      if (p.typ != kTypeApp || p.subtype != kSubtypeTest) {
        return ImageError("the firmware's Recovery partition is invalid");
      }
      continue;  // the installer is the card's recovery application
    }
    // ota_0 at 0x10000 is rewritten to the factory subtype, and the size is capped at 6 MiB, so a
    // 0x700000 app partition plans as 0x600000.
    if (p.typ == kTypeApp && p.offset == kStandardAppOffset &&
        (p.subtype == kSubtypeFactory || p.subtype == kSubtypeOta0)) {
      p.subtype = kSubtypeFactory;
      p.size = std::min(p.size, kMaxAppSize);
      has_app = true;
    } else if (p.typ == kTypeApp && (p.subtype < kSubtypeOta0 || p.subtype > kSubtypeOtaLast)) {
      return ImageError("the firmware's boot partition isn't supported");
    }
    if (p.typ == kTypeData && p.subtype == kSubtypeNvs && p.label == "nvs") has_nvs = true;

    plan entry_plan{p, p.offset};
    // An entry ending exactly at kPlayAreaEnd stays; past it, an app is refused and a data entry
    // is left with target 0 to be moved below.
    if (p.offset + p.size > kPlayAreaEnd) {
      if (p.typ == kTypeApp) {
        return FitError(kFitNoSpace,
                        "the firmware's OTA partition conflicts with the device's update system");
      }
      entry_plan.target = 0;
    }
    layout.plans.push_back(std::move(entry_plan));
  }
  // Two is added to the kept entries, so at most 27 are allowed.
  if (!has_app || !has_nvs || layout.plans.size() + 2 >= kMaxPlayEntries) {
    return ImageError("the firmware is missing the standard app or NVS partition");
  }

  // First fit from 0x10000: whenever the candidate range overlaps placed entries, jump to the
  // furthest end among them and retry. Entries moved earlier in this loop count as placed, because
  // their target is already set.
  for (plan& moving : layout.plans) {
    if (moving.target != 0) continue;
    int64_t h = kStandardAppOffset;
    for (;;) {
      int64_t furthest = h;
      for (const plan& placed : layout.plans) {
        if (placed.target == 0) continue;
        if (Overlaps(placed.target, placed.p.size, h, moving.p.size)) {
          furthest = std::max(furthest, placed.target + placed.p.size);
        }
      }
      if (furthest == h) break;
      h = furthest;
    }
    if (h + moving.p.size > kPlayAreaEnd) {
      return FitError(kFitNoSpace,
                      "not enough space to install resource partition " + moving.p.label);
    }
    moving.target = h;
  }

  for (const plan& entry_plan : layout.plans) {
    // The standard app always keeps target 0x10000, so its capped size becomes app_size.
    if (entry_plan.p.typ == kTypeApp && entry_plan.target == kStandardAppOffset) {
      layout.app_size = entry_plan.p.size;
      return layout;
    }
  }
  return ImageError("the firmware is missing the standard app partition");
}

base::Result<int64_t> planLayout(std::string_view b, const std::vector<partition>& entries) {
  base::Result<Layout> layout = layoutPlan(b, entries);
  if (!layout.ok()) return layout.error();
  return layout->app_size;
}

base::Result<RecoveryImage> InspectRecovery(std::string_view b, std::string_view expected_sha256) {
  if (b.empty()) return ImageError("the firmware file is empty");
  std::vector<partition> table;
  // Only a file with a byte at 0x10000 is searched; a file of exactly 0x10000 bytes is treated as
  // bare.
  if (Size(b) > kStandardAppOffset) table = parseTable(b);

  const bool app_in_table = std::any_of(table.begin(), table.end(), [](const partition& p) {
    return p.typ == kTypeApp && p.offset == kStandardAppOffset;
  });
  RecoveryImage image;
  image.merged = app_in_table && At(b, kStandardAppOffset) == kImageMagic;
  image.app_offset = image.merged ? kStandardAppOffset : 0;
  const int64_t start = image.app_offset;

  // Checked before the table rule, so a table with no magic at either 0 or 0x10000 reports no
  // image.
  if (At(b, start) != kImageMagic) {
    return ImageError("no ESP32 app image found in the firmware");
  }
  if (!image.merged && !table.empty()) {
    return ImageError("the merged firmware's app isn't at 0x10000");
  }
  // Header bytes 12 and 13 hold the 16-bit chip id, which must equal kChipIdEsp32C3 with a zero
  // high byte.
  if (At(b, start + 12) != kChipIdEsp32C3 || At(b, start + 13) != 0) {
    return ImageError("the firmware isn't an ESP32-C3 app image");
  }
  base::Result<int64_t> length = imageLength(b, start);
  if (!length.ok()) return length.error();
  image.app_length = *length;
  // The 6 MiB limit is checked before the file size, so an oversized app reports app_too_big
  // rather than no_space.
  if (image.app_length > kMaxAppSize) {
    return FitError(kFitAppTooBig, "the play app is over the 6 MiB limit");
  }
  // Merged files may fill the 8 MiB flash, and bare files the 6 MiB app partition.
  if (Size(b) > (image.merged ? kMaxMergedSize : kMaxAppSize)) {
    return FitError(kFitNoSpace, "the firmware file is larger than the device's storage");
  }
  if (image.merged) {
    base::Result<int64_t> app_size = planLayout(b, table);
    if (!app_size.ok()) return app_size.error();
    // app_size is already capped at 6 MiB by layoutPlan.
    if (image.app_length > *app_size) {
      return FitError(kFitNoSpace, "the firmware app is larger than the partition it installs to");
    }
  } else {
    // A bare file may only be followed by erased (0xFF) or zero bytes; anything else suggests data
    // that needs a table.
    for (int64_t i = start + image.app_length; i < Size(b); ++i) {
      const int c = At(b, i);
      if (c != 0x00 && c != 0xFF) {
        return ImageError("please use a full firmware that includes a resource partition table");
      }
    }
  }
  image.sha256 = Sha256Hex(b);
  // The hash is taken over the whole file, padding included, and compared ignoring case.
  if (!expected_sha256.empty() && !EqualFoldAscii(expected_sha256, image.sha256)) {
    return FitError(kFitChecksum, "firmware SHA-256 check failed");
  }
  return image;
}

}  // namespace firmware
