/*
 * Each error value is created once and serves as a distinct identity that callers match with Is().
 * CheckHeader reads a 16-byte header: byte 0 must be the image magic, and bytes 12 and 13 form a
 * little-endian chip id that must be the ESP32-C3's. Verify works in a fixed order: open, then
 * size checks taken from fstat (empty, larger than flash, expected size), then the header, then,
 * when a digest is expected, a rewind followed by a streamed SHA-256 of the whole file. The first
 * failing step decides the error.
 */
#include "firmware/firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/json.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "firmware/digest.h"

namespace firmware {

const base::Error ErrFirmwareEmpty = base::Error::New("firmware file is empty");
const base::Error ErrNotFirmware = base::Error::New("not an ESP firmware image");
const base::Error ErrWrongChip =
    base::Error::New("firmware is not built for ESP32-C3 (AI Velmora)");
const base::Error ErrTooLarge =
    base::Error::New("firmware is larger than the 8 MB AI Velmora flash");
const base::Error ErrSizeMismatch = base::Error::New("firmware size mismatch");
const base::Error ErrSHA256Mismatch = base::Error::New("firmware SHA-256 mismatch");

namespace {

constexpr size_t kHeaderBytes = 16;

// Reads up to `want` bytes, retrying short reads; returns the count or -1.
ssize_t ReadFull(int fd, char* buf, size_t want) {
  // Stops early only at end of file, so a count smaller than `want` means the file is shorter, not
  // that a read was interrupted.
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

base::Error CheckHeader(std::string_view b) {
  if (b.empty()) return ErrFirmwareEmpty;
  if (b.size() < kHeaderBytes || static_cast<unsigned char>(b[0]) != kImageMagic) {
    return ErrNotFirmware;
  }
  // Little-endian: byte 12 = 0x2B and byte 13 = 0x1A give 0x1A2B, reported as " (chip id 0x1a2b)".
  const unsigned chip =
      static_cast<unsigned char>(b[12]) | (static_cast<unsigned char>(b[13]) << 8);
  if (chip == kChipIdEsp32C3) return {};
  char text[32];
  std::snprintf(text, sizeof text, " (chip id 0x%04x)", chip);
  // The message is replaced by the extended text while ErrWrongChip stays the cause, so
  // Is(ErrWrongChip) still matches.
  return base::Error::WithCause("", ErrWrongChip.message() + text, ErrWrongChip);
}

base::Error Verify(const std::string& path, int64_t expected_size,
                   std::string_view expected_sha256) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OsError("stat", path, errno);
  const int64_t size = st.st_size;
  // The size checks use fstat and need no read, so an empty file reports ErrFirmwareEmpty even
  // when an expected size is given.
  if (size == 0) return ErrFirmwareEmpty;
  // A file of exactly 0x800000 bytes passes; this check comes before the size comparison, so an
  // oversized file reports ErrTooLarge whatever size was expected.
  if (size > kFlashSize) return ErrTooLarge;
  if (expected_size > 0 && expected_size != size) {
    return base::Error::WithCause("",
                                  ErrSizeMismatch.message() + ": expected " +
                                      std::to_string(expected_size) + " bytes, got " +
                                      std::to_string(size),
                                  ErrSizeMismatch);
  }

  char head[kHeaderBytes];
  const ssize_t got = ReadFull(fd.get(), head, sizeof head);
  if (got < 0) return base::OsError("read", path, errno);
  // A file shorter than 16 bytes reaches end of file early and is not an image.
  if (static_cast<size_t>(got) < sizeof head) return ErrNotFirmware;
  if (base::Error err = CheckHeader(std::string_view(head, sizeof head))) return err;

  if (expected_sha256.empty()) return {};
  // The digest covers the whole file, the header just read included.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::OsError("seek", path, errno);
  auto digest = FileSHA256(fd.get(), path);
  if (!digest.ok()) return digest.error();
  if (!EqualFoldAscii(digest->sha256, expected_sha256)) return ErrSHA256Mismatch;
  return {};
}

}  // namespace firmware
