/*
 * Acquire opens or creates instance.lock in a folder and takes a non-blocking exclusive flock on
 * it. Lock owns the descriptor, hands it over on move, and Release unlocks, closes and marks it
 * -1.
 */
#include "instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"

namespace instance {

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Whatever this object held is released first, so assigning over a held Lock does not keep its
    // descriptor open.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Lock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<Lock> Acquire(const std::string& dir) {
  const std::string path = base::JoinPath(dir, "instance.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::OsError("open", path, errno);
  // Wrapping the descriptor before trying flock means a refused lock still closes it when the
  // error is returned.
  Lock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return base::Error::New("already_running", kAlreadyRunning);
  return lock;
}

}  // namespace instance
