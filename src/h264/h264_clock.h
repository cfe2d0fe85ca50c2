// Monotonic time and sleeping for the H.264 encoder and its worker. The encoder polls; the idle
// worker blocks until woken. Tests substitute a virtual clock whose sleeps advance time at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessarin {

// What wakes an idle worker: a frame stored, a repeat asked for, a stop.
class WorkerWakeup {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Waits up to `max` for a notice (or takes one already there); answers whether one came.
  bool wait(std::chrono::nanoseconds max) {
    std::unique_lock lock(mutex_);
    const bool notified = cv_.wait_for(lock, max, [&] { return pending_; });
    pending_ = false;
    return notified;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class H264Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~H264Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // An idle worker's wait for work: the steady clock blocks until `wakeup` is notified or `max`
  // has passed; a clock of virtual time (the default) sleeps one tick of 1 ms instead.
  virtual void sleep_until_woken(WorkerWakeup& wakeup, std::chrono::nanoseconds max) {
    (void)wakeup;
    (void)max;
    sleep_for(std::chrono::milliseconds(1));
  }

  // The steady clock and real sleeps.
  static H264Clock& system();
};

}  // namespace tessarin
