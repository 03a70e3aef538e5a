/*
 * Checks the instance lock across processes and within one. A forked child holds the lock while
 * the parent is refused, and killing the child frees it. Release lets a later Acquire in, and a
 * missing folder fails at open. Each test gets a fresh folder under /tmp, removed afterwards.
 */
#include "instance/instance.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace instance {
namespace {

namespace fs = std::filesystem;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts a child process that takes the lock, reports through a pipe, then
  // sleeps until killed. Returns its pid once it holds the lock.
  pid_t HolderProcess() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto lock = Acquire(dir_);
      char ok = lock.ok() ? 'y' : 'n';
      (void)!::write(fds[1], &ok, 1);
      // The child never returns into the test runner; it keeps its lock until the parent kills it.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char got = 0;
    // Blocking on this one-byte read makes the parent go on only after the child has tried
    // Acquire.
    EXPECT_EQ(::read(fds[0], &got, 1), 1);
    ::close(fds[0]);
    EXPECT_EQ(got, 'y');
    return pid;
  }
  std::string dir_;
};

TEST_F(LockTest, SecondProcessIsRefusedUntilHolderIsKilled) {
  pid_t holder = HolderProcess();
  auto second = Acquire(dir_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), kAlreadyRunning);

  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  auto third = Acquire(dir_);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_TRUE(third->held());
  EXPECT_TRUE(fs::exists(dir_ + "/instance.lock"));
  // Masking with all keeps only permission bits, so the 0600 passed to open must read back as
  // owner read and write.
  EXPECT_EQ(fs::status(dir_ + "/instance.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LockTest, ReleaseLetsTheNextOneInAndKeepsTheFile) {
  auto first = Acquire(dir_);
  ASSERT_TRUE(first.ok());
  // A separate open of the same file conflicts even inside one process.
  EXPECT_FALSE(Acquire(dir_).ok());
  first->Release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(Acquire(dir_).ok());
  EXPECT_TRUE(fs::exists(dir_ + "/instance.lock"));
}

TEST_F(LockTest, MissingFolderIsAnOpenError) {
  auto r = Acquire(dir_ + "/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace instance
