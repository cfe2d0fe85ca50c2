/*
 * Converts clock durations to milliseconds and averages per-stage frame timings into one summary
 * line per batch of frames.
 */
#include "capture/frame_timings.h"

#include <fmt/format.h>

namespace tessarin {

double to_milliseconds(MonotonicClock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  // For example, 1.5 s splits into 1 s and 500,000,000 ns, giving 1500.0 ms.
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0) * 1000.0;
}

std::optional<std::string> FrameTimings::add(const StageTimes& frame) {
  sums_.copy += frame.copy;
  sums_.to_rgb += frame.to_rgb;
  sums_.downscale += frame.downscale;
  sums_.jpeg += frame.jpeg;
  sums_.send += frame.send;
  if (++count_ < kReportEvery) return std::nullopt;
  std::string text = summary(sums_, count_);
  // The sums and the count are reset, so each summary covers only its own 30 frames.
  sums_ = StageTimes{};
  count_ = 0;
  return text;
}

std::string FrameTimings::summary(const StageTimes& sums, uint32_t count) {
  const double n = count;
  const double copy = sums.copy / n, to_rgb = sums.to_rgb / n, downscale = sums.downscale / n,
               jpeg = sums.jpeg / n, send = sums.send / n;
  const double total = copy + to_rgb + downscale + jpeg + send;
  // A zero total would divide by zero, so the rate shows 0 instead; a 20 ms total gives 50 fps.
  const double fps = total > 0 ? 1000.0 / total : 0.0;
  return fmt::format(
      "{}帧均值 | 抓屏拷贝 {:.1f}ms | RGBA→RGB {:.1f}ms | 缩小 {:.1f}ms | JPEG {:.1f}ms | 发送 {:.1f}ms | "
      "单帧合计 {:.1f}ms → 理论上限 {:.1f}fps",
      count, copy, to_rgb, downscale, jpeg, send, total, fps);
}

}  // namespace tessarin
