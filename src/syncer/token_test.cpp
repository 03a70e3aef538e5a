/*
 * Tests cover three cases: a parent's cancel reaching a child blocked in Wait, a timeout firing
 * with the deadline error, and a child made from an already fired parent starting out fired.
 */
#include "syncer/token.h"

#include <gtest/gtest.h>

#include <thread>

namespace syncer {
namespace {

TEST(CancelToken, CancelReachesChildrenAndEndsWaits) {
  auto [parent, cancel] = CancelToken::WithCancel(CancelToken());
  auto [child, child_cancel] = CancelToken::WithCancel(parent);
  EXPECT_FALSE(child.Fired());
  // The cancel runs on another thread so that it arrives while child.Wait is blocked; the
  // init-capture copies the cancel function into the lambda.
  std::thread t([c = cancel] { c(); });
  base::Error e = child.Wait(std::chrono::hours(1));  // ends at the cancel, not in an hour
  t.join();
  EXPECT_TRUE(e.Is(kErrCanceled));
  EXPECT_EQ(e.message(), "context canceled");
  EXPECT_TRUE(parent.Fired());
  // The child has already fired through its parent, so its own cancel returns at once in Fire.
  child_cancel();
}

TEST(CancelToken, DeadlineFiresWithItsOwnError) {
  auto [t, cancel] = CancelToken::WithTimeout(CancelToken(), std::chrono::milliseconds(1));
  base::Error e = t.Wait(std::chrono::hours(1));
  EXPECT_TRUE(e.Is(kErrDeadlineExceeded));
  // Err repeats the deadline error because Wait stored it in the state.
  EXPECT_TRUE(t.Err().Is(kErrDeadlineExceeded));
  cancel();
}

TEST(CancelToken, ChildOfFiredParentIsFired) {
  auto [parent, cancel] = CancelToken::WithCancel(CancelToken());
  cancel();
  auto [child, c2] = CancelToken::WithCancel(parent);
  EXPECT_TRUE(child.Fired());
  c2();
  EXPECT_FALSE(CancelToken().Fired());
}

}  // namespace
}  // namespace syncer
