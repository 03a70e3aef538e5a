// Cancellation of device jobs.
//
// A Context is a cheap, copyable handle: it fires when its cancel function is
// called or its deadline passes. A StopSignal is a one-shot flag that the job
// manager raises to ask a restore or backup to stop; the job only reads it at
// its checkpoints and never waits on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace device {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  // Never fires.
  Context();
  // A context that fires when the returned function is called or, when
  // given, once `timeout` has passed.
  static std::pair<Context, std::function<void()>> WithTimeout(
      std::optional<Clock::duration> timeout);
  bool Fired() const;
  // Blocks until the context fires or `stop` returns true (checked whenever
  // Wake is called); returns Fired().
  bool WaitFiredOr(const std::function<bool()>& stop) const;
  // Wakes waiters of WaitFiredOr so they re-check their stop predicate.
  void Wake() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::optional<Clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class StopSignal {
 public:
  StopSignal() : fired_(std::make_shared<std::atomic<bool>>(false)) {}
  void Fire() const { fired_->store(true); }
  bool Fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_;
};

}  // namespace device
