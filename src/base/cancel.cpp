#include "base/cancel.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>


namespace base {

const Error kErrCanceled = Error::New("canceled", "context canceled");
const Error kErrDeadlineExceeded = Error::New("deadline_exceeded", "context deadline exceeded");

// One registered callback. It runs at most once; Reset on another thread
// waits for a run in progress, so the callback never outlives its owner.
struct CancelToken::Registration::Slot {
  enum class Phase { kArmed, kRunning, kDone };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kArmed;
  std::thread::id runner;
  std::function<void()> callback;

  void Run() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (phase != Phase::kArmed) return;
      phase = Phase::kRunning;
      runner = std::this_thread::get_id();
      fn = std::move(callback);
    }
    fn();
    {
      std::lock_guard lock(mu);
      phase = Phase::kDone;
    }
    cv.notify_all();
  }

  void Disarm() {
    std::unique_lock lock(mu);
    if (phase == Phase::kArmed) {
      phase = Phase::kDone;
      callback = nullptr;
      return;
    }
    // A callback that drops its own registration must not wait for itself.
    if (runner == std::this_thread::get_id()) return;
    cv.wait(lock, [&] { return phase == Phase::kDone; });
  }

  bool Finished() {
    std::lock_guard lock(mu);
    return phase == Phase::kDone;
  }
};

// Children register with their parent so that a cancel reaches every token
// down the tree; a child holds its parent alive, never the other way round.
struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // ok until fired
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<Registration::Slot>> slots;

  void Fire(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::vector<std::shared_ptr<Registration::Slot>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      run.swap(slots);
    }
    cv.notify_all();
    for (auto& slot : run) slot->Run();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Fire(why);
    }
  }

  // The error, firing first when the deadline has passed but the timer has
  // not got to it yet.
  Error Check() {
    bool expired = false;
    {
      std::lock_guard lock(mu);
      if (err) return err;
      expired = deadline && Clock::now() >= *deadline;
    }
    if (!expired) return Error();
    Fire(kErrDeadlineExceeded);
    std::lock_guard lock(mu);
    return err;
  }
};

namespace {

// Fires tokens whose deadline has come. One task for the whole process,
// started with the first deadline and kept until the process ends.
class DeadlineTimer {
 public:
  using Clock = CancelToken::Clock;
  using Fire = std::function<void()>;

  static DeadlineTimer& Get() {
    // Never destroyed: tokens may still be made while the process exits.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void At(Clock::time_point when, Fire fire) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, seq_++, std::move(fire)});
      if (!started_) {
        started_ = true;
        // The process's signals are for the thread that waits for them: the
        // timer starts with them blocked (it inherits the mask), so a signal
        // sent to the process never lands here with its default action.
        sigset_t async, saved;
        sigfillset(&async);
        for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
          sigdelset(&async, sync);
        }
        pthread_sigmask(SIG_BLOCK, &async, &saved);
        std::thread([this] { Loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    uint64_t seq;
    Fire fire;
    bool operator>(const Entry& o) const {
      return when != o.when ? when > o.when : seq > o.seq;
    }
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point next = queue_.top().when;
      if (Clock::now() < next) {
        cv_.wait_until(lock, next);
        continue;
      }
      Fire fire = queue_.top().fire;
      queue_.pop();
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace

CancelToken::Registration::~Registration() { Reset(); }

CancelToken::Registration::Registration(Registration&& other) noexcept
    : slot_(std::move(other.slot_)) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void CancelToken::Registration::Reset() {
  if (slot_) slot_->Disarm();
  slot_.reset();
}

// Even a token that never fires has state, so that Wake reaches its waiters.
CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

std::pair<CancelToken, CancelToken::Cancel> CancelToken::WithCancel(const CancelToken& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  {
    std::lock_guard lock(parent.state_->mu);
    s->deadline = parent.state_->deadline;
    if (parent.state_->err) {
      s->err = parent.state_->err;
    } else {
      auto& kids = parent.state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(),
                                [](const std::weak_ptr<State>& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(s);
    }
  }
  std::weak_ptr<State> weak = s;
  return {CancelToken(s), [weak] {
            if (auto st = weak.lock()) st->Fire(kErrCanceled);
          }};
}

std::pair<CancelToken, CancelToken::Cancel> CancelToken::WithTimeout(const CancelToken& parent,
                                                                     Clock::duration timeout) {
  auto pair = WithCancel(parent);
  const auto& s = pair.first.state_;
  Clock::time_point at = Clock::now() + timeout;
  {
    std::lock_guard lock(s->mu);
    // A parent's earlier deadline fires the parent, which fires this one.
    if (s->deadline && *s->deadline <= at) return pair;
    s->deadline = at;
  }
  std::weak_ptr<State> weak = s;
  DeadlineTimer::Get().At(at, [weak] {
    if (auto st = weak.lock()) st->Fire(kErrDeadlineExceeded);
  });
  return pair;
}

std::pair<CancelToken, CancelToken::Cancel> CancelToken::WithTimeout(
    std::optional<Clock::duration> timeout) {
  if (timeout) return WithTimeout(CancelToken(), *timeout);
  return WithCancel(CancelToken());
}

bool CancelToken::Fired() const { return static_cast<bool>(Err()); }

Error CancelToken::Err() const {
  return state_->Check();
}

Error CancelToken::Wait(Clock::duration d) const {
  Clock::time_point until = Clock::now() + d;
  {
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (state_->err) return state_->err;
      Clock::time_point wake = until;
      if (state_->deadline && *state_->deadline < wake) wake = *state_->deadline;
      if (Clock::now() >= wake) break;
      state_->cv.wait_until(lock, wake);
    }
  }
  return state_->Check();
}

bool CancelToken::WaitFiredOr(const std::function<bool()>& stop) const {
  for (;;) {
    if (state_->Check()) return true;
    std::unique_lock lock(state_->mu);
    if (state_->err) return true;
    if (stop && stop()) return false;
    if (state_->deadline) {
      state_->cv.wait_until(lock, *state_->deadline);
    } else {
      state_->cv.wait(lock);
    }
  }
}

void CancelToken::Wake() const {
  { std::lock_guard lock(state_->mu); }
  state_->cv.notify_all();
}

CancelToken::Registration CancelToken::OnFire(std::function<void()> callback) const {
  auto slot = std::make_shared<Registration::Slot>();
  slot->callback = std::move(callback);
  bool fired = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) {
      fired = true;
    } else {
      auto& slots = state_->slots;
      slots.erase(std::remove_if(slots.begin(), slots.end(),
                                 [](const auto& s) { return s->Finished(); }),
                  slots.end());
      slots.push_back(slot);
    }
  }
  if (!fired && state_->Check()) fired = true;  // a deadline passed just now
  if (fired) slot->Run();
  return Registration(slot);
}

}  // namespace base
