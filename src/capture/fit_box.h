// The box a JPEG frame is reduced to fit, and the size a frame takes in it.
#pragma once

#include <cstdint>
#include <optional>

namespace tessarin {

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The page's target size as a box: 0 stays 0 (no box in that direction); anything smaller than
// 160 × 120 is raised to it.
FrameSize fit_box_from_target(uint32_t target_width, uint32_t target_height);

// The size a width × height frame is reduced to so that it fits `box`, keeping its aspect ratio;
// nothing when it is not reduced (it fits already, or a box dimension is 0).
std::optional<FrameSize> reduced_size(uint32_t width, uint32_t height, FrameSize box);

}  // namespace tessarin
