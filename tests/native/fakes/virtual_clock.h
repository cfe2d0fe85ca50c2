// A clock in virtual time for the H.264 encoder and worker: sleeping advances it at once and
// runs the actions scheduled up to the new time, so a test scripts what happens "meanwhile".
// Single-threaded: the code under test runs on the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "h264/h264_clock.h"

namespace tessarin::testing {

class VirtualClock : public H264Clock {
 public:
  TimePoint now() override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }

  // Moves time on, running every action due up to the new time in time order.
  void advance(std::chrono::nanoseconds duration);
  // Runs `action` once time reaches start + `offset`.
  void at(std::chrono::nanoseconds offset, std::function<void()> action);
  // Time since the clock was made.
  std::chrono::nanoseconds elapsed() const { return now_ - start_; }
  std::chrono::milliseconds elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed());
  }
  // How often sleep_for/advance was called.
  size_t sleeps() const { return sleeps_; }

 private:
  TimePoint start_ = TimePoint() + std::chrono::hours(1);
  TimePoint now_ = start_;
  std::multimap<TimePoint, std::function<void()>> actions_;
  size_t sleeps_ = 0;
};

}  // namespace tessarin::testing
