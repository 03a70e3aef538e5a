/*
 * Checks that destroying a pool runs every queued task, and that a Serial runs its tasks one at a
 * time in posting order, with a task posted as first placed ahead of those still waiting.
 */
#include "ble/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace ble {
namespace {

TEST(Workers, RunsEverythingQueuedBeforeItIsDestroyed) {
  std::atomic<int> ran{0};
  {
    Workers w(3);
    for (int i = 0; i < 100; ++i) w.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(Workers, SerialRunsInOrderOneAtATimeAndFirstJumpsTheQueue) {
  Workers w(4);
  auto serial = std::make_shared<Serial>(w);
  std::promise<void> gate, started;
  std::shared_future<void> open = gate.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, most{0};
  auto task = [&](int n) {
    return [&, n] {
      int now = ++running;
      most = std::max(most.load(), now);
      if (n == 0) {
        started.set_value();
        open.wait();
      }
      {
        std::lock_guard lock(mu);
        order.push_back(n);
      }
      --running;
    };
  };
  for (int i = 0; i < 5; ++i) serial->Post(task(i));
  // Task 0 is now blocked inside drain, so tasks 1 to 4 are still queued and task 9 is pushed in
  // front of them, giving 0, 9, 1, 2, 3, 4.
  started.get_future().wait();
  serial->Post(task(9), /*first=*/true);
  gate.set_value();
  std::promise<void> done;
  serial->Post([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 9, 1, 2, 3, 4}));
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace ble
