// The monotonic clock that timing-dependent capture code reads, so tests can run it on virtual
// time. The real clock is std::chrono::steady_clock.
#pragma once

#include <chrono>

namespace tessarin {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~MonotonicClock() = default;
  virtual time_point now() = 0;

  // The process-wide steady clock.
  static MonotonicClock& system();
};

}  // namespace tessarin
