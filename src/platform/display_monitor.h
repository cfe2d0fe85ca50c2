// The monitors of the desktop as the capture session and list_monitors see them, and the role
// of whatever lists them. The X11 implementation (RandR 1.5 monitors) is made by
// MonitorSource::create(); tests use a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/captured_monitor.h"

namespace tessarin {

struct DisplayMonitor {
  uint64_t id = 0;           // stable while the monitor exists (the RandR monitor's name atom)
  MonitorRect rect;          // virtual-desktop pixels
  std::optional<std::string> friendly_name;  // from the monitor's EDID, when it names itself
  uint32_t mode_width = 0;   // pixels of the current display mode; 0 when unknown
  uint32_t mode_height = 0;
};

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  // Every active monitor, in the display server's order.
  virtual Result<std::vector<DisplayMonitor>> list() = 0;

  // RandR 1.5 monitors of the X display named by $DISPLAY.
  static std::unique_ptr<MonitorSource> create();
};

// The first monitor that contains the virtual-desktop point (0, 0): the primary monitor.
std::optional<DisplayMonitor> monitor_at_origin(const std::vector<DisplayMonitor>& monitors);

}  // namespace tessarin
