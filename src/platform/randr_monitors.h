// RandR 1.5 monitor listing on a connection the caller already holds (the capture worker watches
// its monitor with it; MonitorSource::create() opens one per listing).
#pragma once

#include "platform/x11_headers.h"

#include <vector>

#include "platform/display_monitor.h"
#include "result.h"

namespace tessarin {

Result<std::vector<DisplayMonitor>> list_randr_monitors(Display* display, Window root);

}  // namespace tessarin
