// SHA-256 and MD5 of byte strings held in memory, and the streamed SHA-256
// of a file, through OpenSSL's EVP interface. Shared by the image checks, the
// factory set and the backups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace firmware {

// The 32 raw digest bytes.
std::string Sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view bytes);
// The 16 raw digest bytes.
std::string Md5(std::string_view bytes);

// A file's SHA-256 as 64 lower-case hexadecimal characters, and how many
// bytes went into it.
struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};
// Streams the file at `path` through SHA-256, 64 KiB at a time (a folder
// fails with "read <path>: is a directory").
base::Result<FileDigest> FileSHA256(const std::string& path);
// The same from an open descriptor's current offset to its end; `path` only
// names the file in errors.
base::Result<FileDigest> FileSHA256(int fd, const std::string& path);

// True when `a` and `b` are the same text ignoring ASCII case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace firmware
