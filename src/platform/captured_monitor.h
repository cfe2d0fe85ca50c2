// The rectangle of the monitor that the last capture session opened, in virtual-desktop pixels.
// Written by the capture thread at each session start, never cleared; read by input injection to
// map normalised pointer positions.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tessarin {

struct MonitorRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

class CapturedMonitorRect {
 public:
  // nullopt: no capture yet, or the monitor's rectangle could not be read.
  static std::optional<MonitorRect> get() {
    std::lock_guard lock(mutex_);
    return rect_;
  }
  static void set(std::optional<MonitorRect> rect) {
    std::lock_guard lock(mutex_);
    rect_ = rect;
  }

 private:
  static inline std::mutex mutex_;
  static inline std::optional<MonitorRect> rect_;
};

}  // namespace tessarin
