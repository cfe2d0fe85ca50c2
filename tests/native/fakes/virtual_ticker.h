// Virtual time for the clipboard watcher: a sleeper blocks until the test moves the clock past
// its wake time, and the test waits for the watcher to be asleep again before looking.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "host/clipboard.h"

namespace tessarin::testing {

class VirtualTicker : public WatchTicker {
 public:
  void sleep_for(std::chrono::milliseconds duration) override;

  // Moves the clock forward by `duration`, stopping at each wake time on the way until the
  // woken watcher sleeps again or has ended.
  void advance(std::chrono::milliseconds duration);
  // Waits until every running watcher sleeps past the current time. False when that has not
  // happened within a long real-time grace (the watcher is stuck).
  bool settle();

  std::chrono::milliseconds now() const;

 private:
  size_t sleeping_after_now() const;  // lock held

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::multiset<std::chrono::milliseconds> wakes_;
};

}  // namespace tessarin::testing
