// Time as the loader sees it.
//
// Every wait of the serial link (sleeps between reset steps, read deadlines)
// goes through a Clock so that the card simulator can run the same code in
// virtual time. Production code uses SystemClock().
#pragma once

#include <chrono>

namespace esp {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks the calling task for `d` (no-op for d <= 0).
  virtual void Sleep(Duration d) = 0;
};

// The process's steady clock with real sleeps; thread-safe, lives forever.
Clock& SystemClock();

}  // namespace esp
