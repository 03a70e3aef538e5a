#include "desktop/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Two blocked tasks run side by side on a two-thread queue; a third waits
// for a free thread; the queue's end runs what was posted before it.
TEST(WorkQueue, RunsUpToItsThreadsAtOnceAndFinishesWhatWasPosted) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> first, second;
  std::atomic<int> third_ran{0}, late_ran{0};
  {
    desktop::WorkQueue q("test", 2);
    q.Post([&, gate] {
      first.set_value();
      gate.wait();
    });
    q.Post([&, gate] {
      second.set_value();
      gate.wait();
    });
    q.Post([&] { third_ran = 1; });
    EXPECT_EQ(first.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(second.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(third_ran.load(), 0);
    release.set_value();
    q.Post([&] { late_ran = 1; });
  }
  EXPECT_EQ(third_ran.load(), 1);
  EXPECT_EQ(late_ran.load(), 1);
}

// Tasks of one thread run in the order they were posted.
TEST(WorkQueue, OneThreadKeepsTheOrder) {
  std::vector<int> order;
  {
    desktop::WorkQueue q("test", 1);
    for (int i = 0; i < 100; ++i) q.Post([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
