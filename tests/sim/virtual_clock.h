// A clock that only moves when someone sleeps: tests run the loader's real
// waits (reset pulses, read deadlines, retries) instantly and exactly.
#pragma once

#include <mutex>

#include "esp/clock.h"

namespace sim {

class VirtualClock final : public esp::Clock {
 public:
  esp::TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(esp::Duration d) override {
    if (d <= esp::Duration::zero()) return;
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Time since the clock was made.
  esp::Duration Elapsed() {
    std::lock_guard lock(mu_);
    return now_ - esp::TimePoint();
  }

 private:
  std::mutex mu_;
  esp::TimePoint now_{};
};

}  // namespace sim
