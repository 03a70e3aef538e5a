/*
 * Wraps POSIX file calls in helpers that return Error. ReadFile and MkdirAll turn failing calls
 * into OsError values. WriteFileAtomic combines MkdirAll, RandomDigits, JoinPath and SyncDir: it
 * writes a temporary file beside the target, flushes it, renames it over the target and flushes
 * the folder. RenameSynced does only the rename and folder flush. Every descriptor opened here is
 * held in a UniqueFd.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace base {

namespace {

// Examples: "/a/b" gives "/a", "b" gives ".", "/b" gives "/", and "a/" gives "a".
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Example: "/a/b.json" gives "b.json"; a path with no slash is returned whole.
std::string Base(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error MkdirAll(const std::string& path, unsigned mode) {
  // An empty path counts as nothing to create.
  if (path.empty()) return Error();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    // An existing entry that is not a folder is reported as ENOTDIR.
    return OsError("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  // Ancestors are created first. For "a/b/c" this makes "a", then "a/b", then "a/b/c"; recursion
  // stops at ".", at "/" or when Dir cannot shorten the path.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted, so a folder created by someone else between the stat and this mkdir is no
  // failure.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OsError("mkdir", path, errno);
  return Error();
}

std::string RandomDigits() {
  // Each thread has its own generator, seeded once, so no lock is needed; the output is one 32-bit
  // value in decimal.
  thread_local std::mt19937 rng(std::random_device{}());
  return std::to_string(rng());
}

namespace {

// Flushes a folder's entries (a rename inside it) to stable storage. File
// systems that cannot flush a folder say so with EINVAL; that is no failure.
Error SyncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return OsError("open", dir, errno);
  // ENOTSUP is accepted the same way as EINVAL.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return OsError("sync", dir, errno);
  }
  return Error();
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string dir = Dir(path);
  if (Error err = MkdirAll(dir, 0755)) return err;

  std::string tmp;
  int raw = -1;
  // O_EXCL makes open fail with EEXIST when the name is taken, so a clash retries with new digits,
  // up to 10000 attempts; any other error ends at once.
  for (int attempt = 0; attempt < 10000 && raw < 0; ++attempt) {
    tmp = JoinPath(dir, "." + Base(path) + ".tmp-" + RandomDigits());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return OsError("open", tmp, errno);
  }
  // Every attempt collided, so the last name tried is reported with EEXIST.
  if (raw < 0) return OsError("open", tmp, EEXIST);
  UniqueFd fd(raw);

  Error err;
  size_t off = 0;
  while (off < bytes.size()) {
    // A short write advances off and the loop writes the rest.
    ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = OsError("write", tmp, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the new name never points at unflushed bytes.
  if (err.ok() && ::fsync(fd.get()) != 0) err = OsError("sync", tmp, errno);
  // Closed on every path, a failed write or flush included.
  if (fd.Close() != 0 && err.ok()) err = OsError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Renaming within one folder replaces path in one step. On failure the temporary file is
  // removed, and the rename error is kept because unlink may change errno.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error rename_err = OsError("rename " + tmp, path, errno);
    ::unlink(tmp.c_str());
    return rename_err;
  }
  // The folder flush makes the new name durable. Its error is the result even though the file is
  // already in place.
  return SyncDir(dir);
}

Error RenameSynced(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return OsError("rename " + from, to, errno);
  // The flushed folder is the one holding the new name.
  return SyncDir(Dir(to));
}

Error WriteJSONAtomic(const std::string& path, const Json& value) {
  return WriteFileAtomic(path, EncodeIndented(value));
}

// Example: ("/a/", "/b") gives "/a/b"; only one leading slash of b is dropped, and an empty side
// returns the other.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += (b.front() == '/') ? b.substr(1) : b;
  return out;
}

}  // namespace base
