// The limits of the host's lists and clipboard bridge that the pages keep as well, defined once:
// the build writes them into ui/config.js (tools/gen_assets includes this header, so it holds
// constants alone), and a test holds config.js's own defaults, which the pages served raw use,
// to them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessarin {

// Devices in the device book.
inline constexpr size_t DEVICE_LIMIT = 20;
// Entries of the recent connections, the newest kept.
inline constexpr size_t RECENT_LIMIT = 6;
// The largest clipboard text, in UTF-8 bytes, that is written or reported.
inline constexpr size_t MAX_TEXT_BYTES = 100 * 1024;

struct PageLimit {
  std::string_view name;  // of its /*@build:NAME*/ marker in ui/config.js
  size_t value;
};

inline constexpr PageLimit PAGE_LIMITS[] = {
    {"DEVICE_MAX_COUNT", DEVICE_LIMIT},
    {"MAX_RECENT", RECENT_LIMIT},
    {"CLIPBOARD_MAX_BYTES", MAX_TEXT_BYTES},
};

}  // namespace tessarin
