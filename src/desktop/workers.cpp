#include "desktop/workers.h"

#include <pthread.h>

namespace desktop {

WorkQueue::WorkQueue(std::string name, int threads)
    : name_(std::move(name)), max_threads_(threads < 1 ? 1 : threads) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Threads start when work first needs them: most queues of a run idle
    // for its whole life, and an idle thread still costs its stack pages.
    if (idle_ < tasks_.size() && threads_.size() < static_cast<size_t>(max_threads_)) {
      threads_.emplace_back([this] { loop(); });
      // Named for debuggers and stack dumps; the kernel keeps 15 characters.
      pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
    }
  }
  cv_.notify_one();
}

void WorkQueue::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // closing, and nothing left to run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace desktop
