// Moving the library to another folder: a rename when possible, else a copy
// that is undone on any failure.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/os_error.h"
#include "syncer/syncer.h"

namespace syncer {

using base::Error;
namespace fs = std::filesystem;

namespace {

// Makes the path absolute, keeping it as given if that fails. It then folds "." and ".." lexically
// and strips trailing slashes except a lone "/". With working folder /home/u, "lib/" becomes
// "/home/u/lib", so "lib" and "lib/" compare equal.
fs::path cleanAbsolute(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path out = abs.lexically_normal();
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Decides by text alone: /a/b/c against /a/b gives "c", which is inside, and /a/x gives "../x",
// which is outside. Equal paths give "." and also count as inside, so callers test equality first.
bool inside(const fs::path& child, const fs::path& parent) {
  std::string rel = child.lexically_relative(parent).string();
  if (rel.empty()) return false;  // no relation at all
  return rel != ".." && rel.rfind("../", 0) != 0;
}

// Copies one file, counting every written block into `counter`.
Error copyFile(const std::string& source, const std::string& target,
               std::atomic<int64_t>& counter) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::OsError("open", source, errno);
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return base::OsError("open", target, errno);
  Error copy_err;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      copy_err = base::OsError("read", source, errno);
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    // write may take fewer bytes than asked; the loop resumes at off until the block is out.
    while (off < n) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        copy_err = base::OsError("write", target, errno);
        break;
      }
      off += w;
      // Counts only the bytes actually written, so progress stays exact when a copy fails midway.
      counter.fetch_add(w);
    }
    if (copy_err) break;
  }
  // The target is closed on every path. A read or write error wins over a close error, but a
  // failing close alone still fails the copy.
  int rc = ::close(out);
  if (copy_err) return copy_err;
  if (rc != 0) return base::OsError("close", target, errno);
  return Error();
}

// Sorted so the copy walks in a fixed order; when the folder cannot be opened, err is set and the
// list is empty.
std::vector<std::string> sortedEntries(const std::string& dir, Error& err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    err = base::OsError("open", dir, errno);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Refuses the same folder, or either folder inside the other, judged on cleaned paths. A missing
// target is accepted; an existing one must be a folder holding at most a .DS_Store file.
Error CheckMoveTarget(const std::string& from, const std::string& to) {
  fs::path a = cleanAbsolute(from), b = cleanAbsolute(to);
  if (a == b) return kErrSameFolder;
  if (inside(b, a) || inside(a, b)) return kErrNested;
  DIR* d = ::opendir(b.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return Error();
    return base::OsError("open", b.string(), errno);
  }
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != ".DS_Store") empty = false;
  }
  ::closedir(d);
  return empty ? Error() : kErrNotEmpty;
}

// Only the checks and the job start run here; the move's outcome is reported later by moveTask
// through finish, not by this return value.
Error Manager::Move(const std::string& from, const std::string& to, std::function<Error()> save) {
  if (Error e = CheckMoveTarget(from, to)) return e;
  auto token = begin("move");
  if (!token.ok()) return token.error();
  base::CancelToken t = *token;
  spawn([this, t, from, to, save = std::move(save)] { moveTask(t, from, to, save); });
  return Error();
}

Error Manager::moveWork(const base::CancelToken& token, const std::string& from,
                        const std::string& to, const std::function<Error()>& save) {
  fs::path target(to);
  // rename fails onto a folder that is not empty, so the .DS_Store that CheckMoveTarget tolerated
  // is deleted and the folder removed. Failures are ignored, as the target may not exist.
  if (Error e = base::MkdirAll(target.parent_path().string(), 0755)) return e;
  ::unlink((target / ".DS_Store").c_str());
  ::rmdir(to.c_str());
  // Fast path: settings are saved only once the library is in place. If saving fails, the library
  // is renamed back; if that fails too, both messages are joined.
  if (::rename(from.c_str(), to.c_str()) == 0) {
    Error e = save ? save() : Error();
    if (!e) return Error();
    if (::rename(to.c_str(), from.c_str()) == 0) return e;
    Error back = base::OsError("rename", to, errno);
    return Error::WithCause("",
                            "save settings: " + e.message() + "; restore library from " + to +
                                " to " + from + ": " + back.message(),
                            e);
  }

  // The rename failed, so the library is copied; its usage sets the progress totals.
  auto [bytes, files] = library::Library{from}.Usage();
  set([&, bytes = bytes, files = files](State& s) {
    s.Total = files;
    s.BytesTotal = bytes;
  });
  std::error_code ec;
  Error walk_err;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string src = rel.empty() ? from : base::JoinPath(from, rel);
    Error list_err;
    std::vector<std::string> names = sortedEntries(src, list_err);
    if (list_err) {
      walk_err = list_err;
      return;
    }
    for (const std::string& name : names) {
      if (walk_err) return;
      if (token.Fired()) {
        walk_err = token.Err();
        return;
      }
      std::string r = rel.empty() ? name : rel + "/" + name;
      std::string s = base::JoinPath(from, r), d = base::JoinPath(to, r);
      struct stat st {};
      // lstat does not follow links, so links and other entries that are neither folder nor
      // regular file are skipped.
      if (::lstat(s.c_str(), &st) != 0) {
        walk_err = base::OsError("lstat", s, errno);
        return;
      }
      if (S_ISDIR(st.st_mode)) {
        if (Error e = base::MkdirAll(d, 0755)) {
          walk_err = e;
          return;
        }
        walk(r);
      } else if (S_ISREG(st.st_mode)) {
        if (Error e = copyFile(s, d, bytes_)) {
          walk_err = Error::Wrap(r, e);
          return;
        }
        set([](State& st2) { st2.Done++; });
      }
    }
  };
  if (Error e = base::MkdirAll(to, 0755)) {
    walk_err = e;
  } else {
    walk("");
  }
  // Any failure, cancellation included, removes the partial target and leaves the source as it
  // was.
  if (walk_err) {
    fs::remove_all(to, ec);
    return walk_err;
  }
  if (Error e = save ? save() : Error()) {
    fs::remove_all(to, ec);
    return e;
  }
  // The source goes last, once the settings point at the new place; a failure to remove it is
  // still reported.
  fs::remove_all(from, ec);
  if (ec) return Error::New("remove " + from + ": " + ec.message());
  return Error();
}

// A fired token marks a cancel, whatever error came back; the index callback runs only after
// success.
void Manager::moveTask(base::CancelToken token, std::string from, std::string to,
                       std::function<Error()> save) {
  Error err = moveWork(token, from, to, save);
  if (!err) {
    if (OnIndex) OnIndex();
    finish("done", "", Error());
  } else if (token.Fired()) {
    finish("cancelled", "", Error());
  } else {
    finish("failed", "target", err);
  }
}

}  // namespace syncer
