// Cancellation for the sync manager's jobs and the catalogue client.
//
// A CancelToken is a cheap, copyable handle on shared state. It fires when its
// cancel function is called, when its deadline passes, or when its parent
// fires. Every network request and every wait of this module takes one and
// ends with the token's error as soon as it fires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace syncer {

// The token's error when its cancel function was called, and when its
// deadline passed; recognise them with Error::Is.
extern const base::Error kErrCanceled;          // "context canceled"
extern const base::Error kErrDeadlineExceeded;  // "context deadline exceeded"

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A token that never fires.
  CancelToken();

  // A new token that fires with its parent, and its cancel function.
  static std::pair<CancelToken, std::function<void()>> WithCancel(const CancelToken& parent);
  // Same, but it also fires `timeout` from now.
  static std::pair<CancelToken, std::function<void()>> WithTimeout(const CancelToken& parent,
                                                                   Clock::duration timeout);

  // True once fired (cancelled, deadline passed, or parent fired).
  bool Fired() const;
  // kErrCanceled or kErrDeadlineExceeded once fired, else ok.
  base::Error Err() const;
  // Sleeps up to `d`; returns the token's error when it fired first.
  base::Error Wait(Clock::duration d) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace syncer
