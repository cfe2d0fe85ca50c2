// Capture session control: at most one capture session runs at a time.
#pragma once

#include <atomic>

#include "result.h"

namespace tessarin {

// Set while a session runs; cleared only when it has ended or its start failure was reported.
inline std::atomic<bool> CAPTURE_RUNNING{false};
// Asks the running session to end at its next frame or poll.
inline std::atomic<bool> STOP_REQUESTED{false};

// Stops the running session, if any, and waits for it to end.
Status stop_active_capture();

}  // namespace tessarin
