/*
 * Byte-string digests are computed in one call through EVP_Digest, while file digests are streamed
 * through an EVP context in 64 KiB reads so memory use does not grow with file size. The path
 * overload opens the file and rejects folders, then hands the descriptor to the descriptor
 * overload, which hashes from its current offset to end of file and counts the bytes. Digests are
 * hex-encoded in lower case; EqualFoldAscii lets callers accept expected digests in either case.
 */
#include "firmware/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/json.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace firmware {

namespace {

std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure; an empty result then makes
  // every comparison fail instead of passing.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Deleter so the digest context is freed on every return path of the streaming loop, the error
// returns included.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string Sha256(std::string_view bytes) { return Digest(EVP_sha256(), bytes); }

std::string Sha256Hex(std::string_view bytes) { return base::HexLower(Sha256(bytes)); }

std::string Md5(std::string_view bytes) { return Digest(EVP_md5(), bytes); }

base::Result<FileDigest> FileSHA256(const std::string& path) {
  // The descriptor is owned by base::UniqueFd for the rest of the call.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OsError("stat", path, errno);
  // Rejecting a folder up front gives the error "read <path>: is a directory" before any read is
  // attempted.
  if (S_ISDIR(st.st_mode)) return base::OsError("read", path, EISDIR);
  return FileSHA256(fd.get(), path);
}

base::Result<FileDigest> FileSHA256(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error::New("sha256: cannot initialise the digest");
  }
  static constexpr size_t kChunk = 1 << 16;
  auto buf = std::make_unique<char[]>(kChunk);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return base::OsError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    // Counting as the data is read gives the size of what was actually hashed, which can differ
    // from a size taken earlier with stat.
    out.size += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return base::Error::New("sha256: cannot finish the digest");
  }
  out.sha256 = base::HexLower(std::string_view(reinterpret_cast<char*>(digest), len));
  return out;
}

// Only A to Z are folded to lower case; every other byte must match exactly. For example "ab3F"
// equals "AB3f", while strings of different lengths, such as 63 against 64 characters, are unequal
// at once.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace firmware
