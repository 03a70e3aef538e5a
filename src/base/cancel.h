// Cancellation, one kind for the whole program.
//
// A CancelToken is a cheap, copyable handle on shared state. It fires once:
// when its cancel function is called, when its deadline passes, or when its
// parent fires. Network requests, device jobs, background checks and long
// polls all take one and end with the token's error as soon as it fires.
//
// Deadlines fire actively (a shared timer task fires them), so callbacks
// registered with OnFire and threads blocked in Wait or WaitFiredOr wake at
// the deadline without anyone polling.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// The token's error when its cancel function was called, and when its
// deadline passed; recognise them with Error::Is.
extern const Error kErrCanceled;          // "context canceled"
extern const Error kErrDeadlineExceeded;  // "context deadline exceeded"

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;
  // Fires the token it was made with; safe to call many times, from any
  // thread, and after the token is gone.
  using Cancel = std::function<void()>;

  // Keeps a callback registered with OnFire; dropping it unregisters the
  // callback (and waits for it when it is running on another thread).
  class Registration {
   public:
    Registration() = default;
    ~Registration();
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void Reset();

   private:
    friend class CancelToken;
    struct Slot;
    explicit Registration(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
  };

  // A token that never fires.
  CancelToken();

  // A new token that also fires with `parent`, and its cancel function.
  static std::pair<CancelToken, Cancel> WithCancel(const CancelToken& parent = CancelToken());
  // Same, and it fires `timeout` from now.
  static std::pair<CancelToken, Cancel> WithTimeout(const CancelToken& parent,
                                                    Clock::duration timeout);
  // Same, firing at `timeout` only when one is given.
  static std::pair<CancelToken, Cancel> WithTimeout(std::optional<Clock::duration> timeout);

  // True once fired (cancelled, deadline passed, or parent fired).
  bool Fired() const;
  // kErrCanceled or kErrDeadlineExceeded (or the parent's) once fired, else ok.
  Error Err() const;
  // Sleeps up to `d`; returns the token's error when it fired first.
  Error Wait(Clock::duration d) const;
  // Blocks until the token fires (true) or `stop` returns true (false). The
  // predicate is checked first and again whenever Wake is called.
  bool WaitFiredOr(const std::function<bool()>& stop) const;
  // Wakes WaitFiredOr waiters so they check their predicate again.
  void Wake() const;

  // Runs `callback` once when the token fires, on the thread that fires it
  // (at once, on this thread, when it has fired already). The callback must
  // not block; it runs with no lock of the token held.
  [[nodiscard]] Registration OnFire(std::function<void()> callback) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base
