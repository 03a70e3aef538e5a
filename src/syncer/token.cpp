/*
 * Cancellation tokens are built on one shared State per token, which holds a mutex, a condition
 * variable, the first error and an optional deadline, plus weak links to child states. WithCancel
 * makes a child state that holds its parent, copies the parent's deadline, and registers itself
 * with the parent or, if the parent has already fired, starts out fired. Fire records the first
 * error, wakes every waiter, then fires each live child. Deadlines have no timer: Check and Wait
 * turn a passed deadline into kErrDeadlineExceeded only when they are called.
 */
#include "syncer/token.h"

#include <algorithm>
#include <thread>

namespace syncer {

const base::Error kErrCanceled = base::Error::New("canceled", "context canceled");
const base::Error kErrDeadlineExceeded =
    base::Error::New("deadline_exceeded", "context deadline exceeded");

// Children register with their parent so that a cancel wakes every waiter
// down the tree; a child holds its parent alive, never the other way round.
struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  base::Error err;  // ok until fired
  bool has_deadline = false;
  Clock::time_point deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;

  void Fire(const base::Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Only the first reason is kept; a later cancel or parent fire returns here without
      // notifying again.
      if (err) return;
      err = why;
      // The child list is taken out under the lock and the children are fired after it is
      // released, so no child mutex is locked while the parent's is held. A child created after
      // this point sees err in WithCancel instead of registering.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Fire(why);
    }
  }

  base::Error Check() {
    std::lock_guard<std::mutex> lock(mu);
    // A passed deadline is turned into an error at the first check after it, not at the moment it
    // passes.
    if (!err && has_deadline && Clock::now() >= deadline) err = kErrDeadlineExceeded;
    return err;
  }
};

CancelToken::CancelToken() = default;

std::pair<CancelToken, std::function<void()>> CancelToken::WithCancel(const CancelToken& parent) {
  auto s = std::make_shared<State>();
  if (parent.state_) {
    s->parent = parent.state_;
    {
      std::lock_guard<std::mutex> lock(parent.state_->mu);
      // Inheriting the deadline means a child never outlasts its parent's deadline; WithTimeout
      // can only shorten it.
      s->has_deadline = parent.state_->has_deadline;
      s->deadline = parent.state_->deadline;
      if (parent.state_->err) {
        s->err = parent.state_->err;
      } else {
        auto& kids = parent.state_->children;
        // Expired entries left by dropped children are pruned on every registration, so the list
        // does not grow under many short-lived children.
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [](const std::weak_ptr<State>& w) { return w.expired(); }),
                   kids.end());
        kids.push_back(s);
      }
    }
  }
  // The cancel function holds only a weak pointer, so it keeps no state alive; once every copy of
  // the token is gone, calling it does nothing.
  std::weak_ptr<State> weak = s;
  return {CancelToken(s), [weak] {
            if (auto st = weak.lock()) st->Fire(kErrCanceled);
          }};
}

std::pair<CancelToken, std::function<void()>> CancelToken::WithTimeout(const CancelToken& parent,
                                                                       Clock::duration timeout) {
  auto pair = WithCancel(parent);
  auto& s = pair.first.state_;
  std::lock_guard<std::mutex> lock(s->mu);
  Clock::time_point at = Clock::now() + timeout;
  // Example: the parent's deadline is 5 s away and the timeout is 10 s, so `at` is later and the
  // child keeps the 5 s deadline.
  if (!s->has_deadline || at < s->deadline) {
    s->has_deadline = true;
    s->deadline = at;
  }
  return pair;
}

bool CancelToken::Fired() const { return static_cast<bool>(Err()); }

base::Error CancelToken::Err() const {
  if (!state_) return base::Error();
  return state_->Check();
}

base::Error CancelToken::Wait(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return base::Error();
  }
  Clock::time_point until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(state_->mu);
  for (;;) {
    if (state_->err) return state_->err;
    Clock::time_point wake = until;
    // Each pass sleeps until the earlier of the end of `d` and the deadline, and spurious wakeups
    // loop back to re-check the error.
    if (state_->has_deadline && state_->deadline < wake) wake = state_->deadline;
    if (Clock::now() >= wake) break;
    state_->cv.wait_until(lock, wake);
  }
  // Reaching the deadline stores the error, so later Err calls return it too; if only `d` ran out,
  // the result is ok.
  if (state_->has_deadline && Clock::now() >= state_->deadline) {
    state_->err = kErrDeadlineExceeded;
    return state_->err;
  }
  return base::Error();
}

}  // namespace syncer
