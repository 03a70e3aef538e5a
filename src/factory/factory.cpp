/*
 * Checks the factory firmware images embedded in the program and writes them to disk. Segments
 * lists each image's flash offset, file name, size and SHA-256. verifySet checks the layout, then
 * checks every carried file's size and digest. extractSet verifies the whole set before writing,
 * then copies only the files whose on-disk copy fails the same check. Integrity failures wrap
 * ErrFactoryIntegrity so callers can test for it.
 */
#include "factory/factory.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"
#include "factory_digests.h"
#include "firmware/digest.h"

namespace factory {

namespace carried {
// Defined by zedad_embed (factory_images).
std::span<const embed::File> Files();
}  // namespace carried

// A shared sentinel. Integrity errors keep it as their cause while their messages add the detail.
const base::Error ErrFactoryIntegrity =
    base::Error::New("factory firmware failed its integrity check");

namespace {

// Embedded file names carry this prefix before the segment name.
constexpr std::string_view kCarriedFolder = "firmware/";

base::Error Integrity(const std::string& detail) {
  // The message reads, for example, "factory firmware failed its integrity check: imgava.bin
  // missing".
  return base::Error::WithCause("", ErrFactoryIntegrity.message() + ": " + detail,
                                ErrFactoryIntegrity);
}

}  // namespace

std::span<const Segment> Segments() {
  static const Segment kSet[] = {
      {0x0, "bootloader.bin", 22496, digests::kBootloaderSha256},
      {0x8000, "partition-table.bin", 3072, digests::kPartitionTableSha256},
      {0x10000, "quenda_card.bin", 2665312, digests::kQuendaCardSha256},
      {0x3FA000, "imgava.bin", 1048576, digests::kImgavaSha256},
  };
  return kSet;
}

std::span<const embed::File> CarriedFiles() { return carried::Files(); }

base::Error CheckLayout(std::span<const Segment> segments) {
  for (const Segment& s : segments) {
    // This is an overlap test for the segment's span against the identity area between
    // kIdentityStart and kIdentityEnd. A segment that merely touches either edge passes.
    if (s.Offset < kIdentityEnd && s.End() > kIdentityStart) {
      return base::Error::New(s.Name + " overlaps the cardid identity area");
    }
    if (s.Offset < 0 || s.End() > kFlashSize) {
      return base::Error::New(s.Name + " does not fit in 8 MB flash");
    }
  }
  return {};
}

base::Error check(const Segment& segment, std::string_view bytes) {
  const int64_t size = static_cast<int64_t>(bytes.size());
  // Size is compared before hashing. A short bootloader reports, for example, "bootloader.bin is
  // 100 bytes, want 22496".
  if (size != segment.Size) {
    return Integrity(segment.Name + " is " + std::to_string(size) + " bytes, want " +
                     std::to_string(segment.Size));
  }
  if (firmware::Sha256Hex(bytes) != segment.SHA256) {
    return Integrity(segment.Name + " SHA-256 mismatch");
  }
  return {};
}

base::Error verifySet(std::span<const Segment> segments, std::span<const embed::File> files) {
  if (base::Error err = CheckLayout(segments)) return err;
  for (const Segment& s : segments) {
    const embed::File* file = embed::Find(files, std::string(kCarriedFolder) + s.Name);
    if (file == nullptr) return Integrity(s.Name + " missing");
    if (base::Error err = check(s, file->data)) return err;
  }
  return {};
}

base::Error Verify() { return verifySet(Segments(), CarriedFiles()); }

base::Result<std::string> extractSet(const std::string& parent, std::span<const Segment> segments,
                                     std::span<const embed::File> files) {
  // Every image is verified before the folder is created. A bad carried set therefore leaves the
  // disk untouched.
  if (base::Error err = verifySet(segments, files)) return err;
  const std::string folder = base::JoinPath(parent, kFirmwareName);
  if (base::Error err = base::MkdirAll(folder, 0755)) return err;
  for (const Segment& s : segments) {
    const std::string target = base::JoinPath(folder, s.Name);
    base::Result<std::string> present = base::ReadFile(target);
    // An existing file with the right size and digest is kept, so a repeated extraction rewrites
    // only the files that differ.
    if (present.ok() && check(s, *present).ok()) continue;

    // verifySet found every file, so the lookup cannot fail here.
    const embed::File* file = embed::Find(files, std::string(kCarriedFolder) + s.Name);
    if (base::Error err = base::WriteFileAtomic(target, file->data, 0644)) return err;
    // The umask must not take read access away from the restore job.
    if (::chmod(target.c_str(), 0644) != 0) return base::OsError("chmod", target, errno);
  }
  // Returns the path parent/kFirmwareName holding all the images.
  return folder;
}

base::Result<std::string> Extract(const std::string& parent) {
  return extractSet(parent, Segments(), CarriedFiles());
}

}  // namespace factory
