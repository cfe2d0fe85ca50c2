/*
 * Turns the page's target size into a fit box and computes the aspect-preserving size to which a
 * larger frame is reduced within it.
 */
#include "capture/fit_box.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessarin {
namespace {

// Rounds half away from zero and saturates into 32 bits, then keeps at least one pixel.
uint32_t scaled_dimension(uint32_t n, double s) {
  const double v = std::round(static_cast<double>(n) * s);
  // !(v > 0) also catches NaN, so a side never drops to 0 pixels.
  if (!(v > 0)) return 1;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return std::max<uint32_t>(static_cast<uint32_t>(v), 1);
}

}  // namespace

FrameSize fit_box_from_target(uint32_t target_width, uint32_t target_height) {
  return FrameSize{target_width == 0 ? 0 : std::max<uint32_t>(target_width, 160),
                   target_height == 0 ? 0 : std::max<uint32_t>(target_height, 120)};
}

std::optional<FrameSize> reduced_size(uint32_t width, uint32_t height, FrameSize box) {
  if (box.width == 0 || box.height == 0) return std::nullopt;
  if (width <= box.width && height <= box.height) return std::nullopt;
  // The tighter ratio scales both sides: 1920×1080 in a 1280×1280 box gives s = 1280/1920 ≈ 0.667,
  // hence 1280×720.
  const double s = std::min(static_cast<double>(box.width) / width, static_cast<double>(box.height) / height);
  const FrameSize size{scaled_dimension(width, s), scaled_dimension(height, s)};
  // Rounding may give back the original size, and that counts as no reduction.
  if (size == FrameSize{width, height}) return std::nullopt;
  return size;
}

}  // namespace tessarin
