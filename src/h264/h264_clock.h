// Monotonic time and sleeping for the H.264 encoder and its worker, which poll rather than
// block. Tests substitute a virtual clock whose sleeps advance time at once.
#pragma once

#include <chrono>

namespace tessarin {

class H264Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~H264Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // The steady clock and real sleeps.
  static H264Clock& system();
};

}  // namespace tessarin
