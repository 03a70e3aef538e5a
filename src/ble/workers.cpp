/*
 * Workers keeps one deque of tasks under one mutex. Post starts a thread only when no thread is
 * idle and the limit allows; otherwise it wakes one waiting thread. The destructor sets stopping_,
 * and each thread leaves only once the queue is empty, so every queued task still runs before the
 * join. Serial keeps its own queue and hands the pool a single drain task while running_ is set,
 * so its tasks never overlap.
 */
#include "ble/workers.h"

namespace ble {

Workers::Workers(int max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

Workers::~Workers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void Workers::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // The new thread finds the task in the queue on its first pass, so no notify is needed on this
    // path.
    if (idle_ == 0 && static_cast<int>(threads_.size()) < max_threads_) {
      threads_.emplace_back([this] { loop(); });
      return;
    }
  }
  cv_.notify_one();
}

void Workers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever it holds goes before the lock is taken again
    lock.lock();
  }
}

void Serial::Post(std::function<void()> task, bool first) {
  std::lock_guard lock(mu_);
  if (first) {
    queue_.push_front(std::move(task));
  } else {
    queue_.push_back(std::move(task));
  }
  if (running_) return;
  running_ = true;
  workers_.Post([self = shared_from_this()] { self->drain(); });
}

void Serial::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace ble
