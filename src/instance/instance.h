// Keeps a second copy of the program off the same state folder, with an
// advisory lock on "instance.lock". The lock belongs to the open file, so the
// system drops it when the process ends in any way; a crash never leaves a
// stale lock.
#pragma once

#include <string>

#include "base/error.h"

namespace instance {

// The message shown when another process holds the lock.
inline constexpr char kAlreadyRunning[] = "AI Velmora 玩法社区已在运行，请切换回已有窗口";

// Holds the lock until Release() or destruction. Move-only.
class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { Release(); }

  // Drops the lock and closes the file; the file stays on disk.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating, 0600) dir/"instance.lock" and takes an exclusive lock
// without waiting. The folder must exist.
base::Result<Lock> Acquire(const std::string& dir);

}  // namespace instance
