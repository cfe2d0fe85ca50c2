/*
 * Derives a session's minimum frame interval from its fps and judges each arrival against the last
 * accepted frame.
 */
#include "capture/frame_pacer.h"

#include <algorithm>

namespace tessarin {

std::chrono::milliseconds FramePacer::min_interval_for(uint32_t fps) {
  const uint32_t capped = fps == 0 ? 1 : std::min<uint32_t>(fps, 60);
  // Integer division rounds down: 30 fps gives 33 ms and 60 fps gives 16 ms.
  return std::chrono::milliseconds(1000 / capped);
}

FramePacer::FramePacer(uint32_t fps, time_point now)
    : min_interval_(min_interval_for(fps)),
      last_accepted_(now.time_since_epoch() >= min_interval_ ? now - min_interval_ : now) {}

bool FramePacer::due(time_point arrival) const {
  const auto since = arrival > last_accepted_ ? arrival - last_accepted_ : MonotonicClock::duration::zero();
  return since >= min_interval_;
}

}  // namespace tessarin
