// Per-stage timings of the JPEG frame path, summed over frames and summarised every 30 frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tessarin {

// Milliseconds of one frame's stages.
struct StageTimes {
  double copy = 0;
  double to_rgb = 0;
  double downscale = 0;
  double jpeg = 0;
  double send = 0;
};

// A duration in milliseconds as whole seconds plus nanoseconds, in 64-bit floating point.
double to_milliseconds(MonotonicClock::duration d);

class FrameTimings {
 public:
  static constexpr uint32_t kReportEvery = 30;

  // Adds one frame. On every 30th frame answers the summary of the averages and starts over.
  std::optional<std::string> add(const StageTimes& frame);

  // "{count}帧均值 | 抓屏拷贝 …ms | … → 理论上限 …fps" for the given sums.
  static std::string summary(const StageTimes& sums, uint32_t count);

 private:
  StageTimes sums_;
  uint32_t count_ = 0;
};

}  // namespace tessarin
