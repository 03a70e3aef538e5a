/*
 * Every copy of a Context shares one State, so cancelling through the returned function is seen by
 * all copies. Fired and WaitFiredOr read the flag and deadline under the mutex. Wake takes the
 * mutex before notifying, so a waiter cannot miss it between its check and its wait.
 */
#include "device/cancel.h"

namespace device {

Context::Context() : state_(std::make_shared<State>()) {}

std::pair<Context, std::function<void()>> Context::WithTimeout(
    std::optional<Clock::duration> timeout) {
  auto s = std::make_shared<State>();
  if (timeout) s->deadline = Clock::now() + *timeout;
  auto cancel = [s] {
    {
      std::lock_guard lock(s->mu);
      s->cancelled = true;
    }
    s->cv.notify_all();
  };
  return {Context(s), cancel};
}

bool Context::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled || (state_->deadline && Clock::now() >= *state_->deadline);
}

bool Context::WaitFiredOr(const std::function<bool()>& stop) const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->cancelled) return true;
    if (state_->deadline && Clock::now() >= *state_->deadline) return true;
    if (stop && stop()) return false;
    if (state_->deadline) {
      // wait_until returns at the deadline even without a notify, so the next pass reports the
      // deadline as fired.
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

void Context::Wake() const {
  { std::lock_guard lock(state_->mu); }
  state_->cv.notify_all();
}

}  // namespace device
