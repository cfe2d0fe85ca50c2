/*
 * Supplies the real clock behind H264Clock::system(): steady-clock time, thread sleeps, and idle
 * waits that block on the worker's wakeup until notified or max passes.
 */
#include "h264/h264_clock.h"

#include <thread>

namespace tessarin {
namespace {

class SystemClock final : public H264Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  void sleep_until_woken(WorkerWakeup& wakeup, std::chrono::nanoseconds max) override { wakeup.wait(max); }
};

}  // namespace

H264Clock& H264Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace tessarin
