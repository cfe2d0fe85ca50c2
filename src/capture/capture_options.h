// CaptureOptions: the capture settings a page passes to start_capture as `options`, and the
// reader that accepts them as an object, an array, null or nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "context/command_args.h"

namespace tessarin {

struct CaptureOptions {
  uint64_t monitor_index = 0;  // 0 or 1: the primary monitor; N >= 2: the N-th listed
  uint32_t target_width = 0;   // fit box; 0 = none
  uint32_t target_height = 0;
  uint32_t fps = 25;
  uint8_t quality = 75;
  uint32_t bitrate = 0;  // H.264 bits per second; 0 = automatic
  bool operator==(const CaptureOptions&) const = default;
};

// Reads `options` out of a command's argument object, given as its JSON text so that a key
// written twice is seen. The error is the reason only, without the command's wording.
Result<CaptureOptions> parse_capture_options(std::string_view args_json);

// The command's `options` argument, or the dispatcher's argument error.
Result<CaptureOptions> read_capture_options(const ArgReader& args);

}  // namespace tessarin
