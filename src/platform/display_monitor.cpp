/*
 * Picks the first monitor whose rectangle contains point (0, 0), adding in 64 bits so that left
 * plus width cannot overflow.
 */
#include "platform/display_monitor.h"

namespace tessarin {

std::optional<DisplayMonitor> monitor_at_origin(const std::vector<DisplayMonitor>& monitors) {
  for (const DisplayMonitor& m : monitors) {
    const MonitorRect& r = m.rect;
    if (r.left <= 0 && r.top <= 0 && int64_t{r.left} + r.width > 0 && int64_t{r.top} + r.height > 0) return m;
  }
  return std::nullopt;
}

}  // namespace tessarin
