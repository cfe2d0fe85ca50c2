// Capture options inside a command's argument text: an answer or an error text for any bytes;
// accepted options written back as an object, and as an array in field order, read the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "capture/capture_options.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto options = tessarin::parse_capture_options(text);
  if (!options) {
    FUZZ_CHECK(!options.error().empty());
    return 0;
  }
  const auto& o = *options;
  const auto as_object = tessarin::parse_capture_options(fmt::format(
      R"({{"options":{{"monitorIndex":{},"targetWidth":{},"targetHeight":{},"fps":{},"quality":{},"bitrate":{}}}}})",
      o.monitor_index, o.target_width, o.target_height, o.fps, o.quality, o.bitrate));
  FUZZ_CHECK(as_object.has_value() && *as_object == o);
  const auto as_array = tessarin::parse_capture_options(fmt::format(R"({{"options":[{},{},{},{},{},{}]}})",
      o.monitor_index, o.target_width, o.target_height, o.fps, o.quality, o.bitrate));
  FUZZ_CHECK(as_array.has_value() && *as_array == o);
  return 0;
}
