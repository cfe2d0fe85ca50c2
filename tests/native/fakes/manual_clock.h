// A monotonic clock that moves only when told to, and optionally by a fixed step at every read
// (so each timed stage of a frame takes exactly that step). Safe to use from any thread.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace tessarin::testing {

class ManualClock final : public MonotonicClock {
 public:
  // Starts well past the clock's origin, so that "one interval before now" exists.
  explicit ManualClock(duration start = std::chrono::seconds(100)) : now_(start) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    const time_point t = now_;
    now_ += step_;
    return t;
  }
  void advance(duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  // Every later read moves the clock on by `step` after answering.
  void step_every_read(duration step) {
    std::lock_guard lock(mutex_);
    step_ = step;
  }

 private:
  std::mutex mutex_;
  time_point now_;
  duration step_{0};
};

}  // namespace tessarin::testing
