// Threads for the request handlers that may block (file hashing, folder
// walks, port listing, native pickers, starting the system's opener), so
// that the HTTP I/O threads never wait and /api/state polling stays prompt.
//
// A WorkQueue runs posted tasks in order on at most a fixed number of
// threads, started as the work first needs them. The
// server keeps one queue per kind of work, so that a picker left open by the
// user holds only the picker queue and a slow port listing only its own.
//
// Thread-safety: Post may be called from any thread. The destructor runs
// every task already posted, then joins the threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop {

class WorkQueue {
 public:
  WorkQueue(std::string name, int threads);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void Post(std::function<void()> task);
  const std::string& name() const { return name_; }

 private:
  void loop();

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  const int max_threads_;
  size_t idle_ = 0;  // threads waiting for a task
  std::vector<std::thread> threads_;
};

}  // namespace desktop
