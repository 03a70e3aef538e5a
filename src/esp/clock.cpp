/*
 * Provides the production Clock, the process's steady clock, whose Sleep does nothing for zero or
 * negative durations.
 */
#include "esp/clock.h"

#include <thread>

namespace esp {

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};
}  // namespace

Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace esp
