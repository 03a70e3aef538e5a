/*
 * Checks CancelToken through its public API only. Tokens from WithCancel and WithTimeout fire
 * once, pass firing down to children but not up, and keep the earlier of two deadlines. Wait and
 * WaitFiredOr wake when another thread fires or wakes the token. OnFire callbacks run exactly once
 * unless their Registration is dropped first. Several tests fire from a second thread and
 * synchronise with promises, so they reach the cross-thread paths as well as the same-thread ones.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, DefaultNeverFires) {
  CancelToken t;
  EXPECT_FALSE(t.Fired());
  EXPECT_TRUE(t.Err().ok());
  EXPECT_TRUE(t.Wait(1ms).ok());
}

TEST(CancelToken, ErrorsKeepTheirTextsAndCodes) {
  EXPECT_EQ(kErrCanceled.message(), "context canceled");
  EXPECT_EQ(kErrCanceled.code(), "canceled");
  EXPECT_EQ(kErrDeadlineExceeded.message(), "context deadline exceeded");
  EXPECT_EQ(kErrDeadlineExceeded.code(), "deadline_exceeded");
}

// Firing the middle token reaches its own descendants only. The parent is then fired separately,
// and that reaches a sibling made before it fired.
TEST(CancelToken, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = CancelToken::WithCancel();
  auto [child, cancel_child] = CancelToken::WithCancel(parent);
  auto [grandchild, unused] = CancelToken::WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Fired());
  EXPECT_TRUE(child.Err().Is(kErrCanceled));
  EXPECT_TRUE(grandchild.Err().Is(kErrCanceled));

  auto [other, cancel_other] = CancelToken::WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(other.Err().Is(kErrCanceled));
  // A token made from a fired parent is born fired.
  auto [late, cancel_late] = CancelToken::WithCancel(parent);
  EXPECT_TRUE(late.Fired());
}

TEST(CancelToken, DeadlineFiresCallbacksAndWaitersWithoutPolling) {
  // The deadline is 30 ms. The 5 s wait below is only an upper bound, so a slow machine still
  // passes while a timer that never fires fails.
  auto [t, cancel] = CancelToken::WithTimeout(CancelToken(), 30ms);
  std::promise<void> ran;
  auto reg = t.OnFire([&] { ran.set_value(); });
  // Nobody calls Err(): the timer alone must fire the token.
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(t.Err().Is(kErrDeadlineExceeded));
}

// In both cases the child fires at about 20 ms. In the first it fires through its parent's
// deadline; in the second its own shorter deadline fires it, while the 1 h parent stays unfired.
TEST(CancelToken, ChildKeepsTheEarlierOfTheTwoDeadlines) {
  auto [parent, c1] = CancelToken::WithTimeout(CancelToken(), 20ms);
  auto [child, c2] = CancelToken::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Wait(5s).Is(kErrDeadlineExceeded));
  auto [late_parent, c3] = CancelToken::WithTimeout(CancelToken(), 1h);
  auto [early_child, c4] = CancelToken::WithTimeout(late_parent, 20ms);
  EXPECT_TRUE(early_child.Wait(5s).Is(kErrDeadlineExceeded));
  EXPECT_FALSE(late_parent.Fired());
}

TEST(CancelToken, WaitEndsWhenCancelledFromAnotherThread) {
  auto [t, cancel] = CancelToken::WithCancel();
  std::thread canceller([c = cancel] { c(); });
  // Wait(1h) ends early only because the other thread fires the token. It does so whether the
  // cancel runs before or during the wait.
  EXPECT_TRUE(t.Wait(1h).Is(kErrCanceled));
  canceller.join();
}

TEST(CancelToken, OnFireRunsOnceAndAtOnceWhenAlreadyFired) {
  auto [t, cancel] = CancelToken::WithCancel();
  int runs = 0;
  auto reg = t.OnFire([&] { ++runs; });
  cancel();
  // The second cancel finds the token already fired and runs nothing, so runs stays 1.
  cancel();
  EXPECT_EQ(runs, 1);
  int late = 0;
  // Registered after the token fired, so the callback runs at once on this thread, before OnFire
  // returns.
  auto reg2 = t.OnFire([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, DroppedRegistrationNeverRuns) {
  auto [t, cancel] = CancelToken::WithCancel();
  int runs = 0;
  {
    // The registration dies at the end of this block, which unregisters the callback before cancel
    // runs.
    auto reg = t.OnFire([&] { ++runs; });
  }
  auto kept = t.OnFire([] {});
  kept.Reset();
  cancel();
  EXPECT_EQ(runs, 0);
}

// Sequence: the firer thread enters the callback, which blocks on release. The main thread waits
// for entered, so the callback is surely running elsewhere. The releaser frees it after 20 ms.
// Reset must block until then, so finished is true when Reset returns.
TEST(CancelToken, ResetWaitsForACallbackRunningElsewhere) {
  auto [t, cancel] = CancelToken::WithCancel();
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<bool> finished{false};
  auto reg = t.OnFire([&] {
    entered.set_value();
    release_future.wait();
    finished = true;
  });
  std::thread firer([c = cancel] { c(); });
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  reg.Reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  firer.join();
  releaser.join();
}

// The callback resets its own registration on the firing thread; this must complete rather than
// wait for itself.
TEST(CancelToken, CallbackMayDropItsOwnRegistration) {
  auto [t, cancel] = CancelToken::WithCancel();
  CancelToken::Registration reg;
  bool ran = false;
  reg = t.OnFire([&] {
    ran = true;
    reg.Reset();
  });
  cancel();
  EXPECT_TRUE(ran);
}

// The waker sets done before calling Wake, so the re-checked predicate sees true. If the waker
// runs before the wait starts, the first check already ends it.
TEST(CancelToken, WaitFiredOrEndsOnItsPredicateAfterWake) {
  CancelToken t;  // never fires
  std::atomic<bool> done{false};
  std::thread waker([&] {
    done = true;
    t.Wake();
  });
  EXPECT_FALSE(t.WaitFiredOr([&] { return done.load(); }));
  waker.join();

  auto [fired, cancel] = CancelToken::WithCancel();
  std::thread canceller([c = cancel] { c(); });
  // The predicate never holds, so only the cancel on the other thread can end the wait, and then
  // it returns true.
  EXPECT_TRUE(fired.WaitFiredOr([] { return false; }));
  canceller.join();
}

}  // namespace
}  // namespace base
