// The bridge's time source. Every time reading of the bridge and every timer
// it arms go through one Clock, so tests can move time by hand.
#pragma once

#include <chrono>
#include <utility>

#include "base/cancel.h"

namespace ble {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // A token that fires `d` from now on this clock, or with `parent`.
  virtual std::pair<base::CancelToken, base::CancelToken::Cancel> After(
      const base::CancelToken& parent, duration d) = 0;
};

// The system's monotonic clock; timers are CancelToken deadlines.
Clock& SystemClock();

}  // namespace ble
