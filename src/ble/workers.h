// Background tasks for the bridge's blocking work (switching the radio on,
// scanning, connecting, GATT operations), so that no request thread of the
// HTTP host ever waits on the radio.
//
// Workers is a small pool: threads are started on demand up to a limit and
// then kept idle (blocked, no processor time) until the pool is destroyed,
// which runs what was queued and joins them. Serial runs tasks of one
// owner one after another, in order, on the pool, without holding a thread
// while it has nothing to do.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ble {

class Workers {
 public:
  explicit Workers(int max_threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void Post(std::function<void()> task);

 private:
  void loop();

  const int max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

class Serial : public std::enable_shared_from_this<Serial> {
 public:
  explicit Serial(Workers& workers) : workers_(workers) {}
  // Runs `task` after every task queued before it (or, with `first`, before
  // every task still waiting).
  void Post(std::function<void()> task, bool first = false);

 private:
  void drain();

  Workers& workers_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

}  // namespace ble
