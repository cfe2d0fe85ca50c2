#include "base/clock.h"

namespace tessarin {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

MonotonicClock& MonotonicClock::system() {
  static SteadyClock clock;
  return clock;
}

}  // namespace tessarin
