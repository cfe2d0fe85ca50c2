// Stored and proposed times are Unix milliseconds of the UTC system clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessarin {

// Milliseconds since 1970-01-01 00:00 UTC; 0 while the clock is set before that date.
inline uint64_t unix_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace tessarin
