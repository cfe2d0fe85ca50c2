// RandR 1.5 monitor listing on a connection the caller already holds (the capture worker watches
// its monitor with it; MonitorSource::create() opens one per listing).
#pragma once

#include "platform/x11/x11_headers.h"

#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/display_monitor.h"

namespace tessarin {

Result<std::vector<DisplayMonitor>> list_randr_monitors(Display* display, Window root);

// Only the ids and rectangles of the active monitors, in one round trip: what a capture worker
// needs to see its monitor go or move. The server must have RandR 1.5.
Result<std::vector<std::pair<uint64_t, MonitorRect>>> randr_monitor_areas(Display* display, Window root);

}  // namespace tessarin
