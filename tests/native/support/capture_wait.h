// Waiting in capture tests for what a session thread does in its own time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessarin::testing {

// Polls `done` until it holds or `limit` has passed; answers whether it held. The limit only
// keeps a broken build from hanging: nothing asserts on how long the wait took.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tessarin::testing
