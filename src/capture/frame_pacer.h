// Frame-rate cap of a capture session: lets a frame through when at least the minimum interval
// (1000 / fps milliseconds, integer division; fps 0 counts as 1, above 60 as 60) has passed since
// the last accepted one. Only a frame that was actually used moves the mark.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace tessarin {

class FramePacer {
 public:
  using time_point = MonotonicClock::time_point;

  static std::chrono::milliseconds min_interval_for(uint32_t fps);

  // The first frame arriving at `now` or later is due, unless the clock cannot reach back one
  // interval before `now`; then the first frame waits one interval.
  FramePacer(uint32_t fps, time_point now);

  std::chrono::milliseconds min_interval() const { return min_interval_; }
  // Whether a frame arriving at `arrival` is due (a clock that went back counts as no time).
  bool due(time_point arrival) const;
  void accept(time_point arrival) { last_accepted_ = arrival; }

 private:
  std::chrono::milliseconds min_interval_;
  time_point last_accepted_;
};

}  // namespace tessarin
