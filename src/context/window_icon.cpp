/*
 * Turns one image of an embedded icon resource into an RGBA window icon of the requested size.
 * pick chooses the image. read_colour converts its BGRA pixels and, when no pixel carries alpha,
 * takes opacity from the AND mask. resample then scales the result by area averaging, using
 * per-axis weight lists from area_taps.
 */
#include "context/window_icon.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessarin {

namespace {

// Each target pixel along one axis covers a run of source pixels with fractional weights.
struct Tap {
  uint32_t index;
  double weight;
};

std::vector<std::vector<Tap>> area_taps(uint32_t from, uint32_t to) {
  std::vector<std::vector<Tap>> taps(to);
  // Each target pixel covers the source interval from i·scale to (i+1)·scale, and its weights are
  // the overlaps divided by scale, so they sum to 1. For 48→32 the scale is 1.5, and pixel 0 takes
  // source 0 at 2/3 and source 1 at 1/3. For 16→32 each source pixel serves two targets with
  // weight 1.
  const double scale = double(from) / double(to);
  for (uint32_t i = 0; i < to; ++i) {
    const double begin = i * scale;
    const double end = (i + 1) * scale;
    for (auto s = uint32_t(begin); s < from && double(s) < end; ++s) {
      const double overlap = std::min(end, double(s + 1)) - std::max(begin, double(s));
      if (overlap > 0) taps[i].push_back({s, overlap / scale});
    }
  }
  return taps;
}

// Area-average resampling with premultiplied alpha, so transparent pixels lend no colour.
RgbaImage resample(const RgbaImage& source, uint32_t width, uint32_t height) {
  if (source.width == width && source.height == height) return source;
  const auto xs = area_taps(source.width, width);
  const auto ys = area_taps(source.height, height);
  RgbaImage out{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (const Tap& ty : ys[y]) {
        for (const Tap& tx : xs[x]) {
          const uint8_t* p = &source.rgba[(size_t(ty.index) * source.width + tx.index) * 4];
          const double w = ty.weight * tx.weight;
          // Colour is weighted by alpha as well as area, so acc[3] ends as the average alpha and
          // acc[c]/acc[3] as the alpha-weighted colour. A fully transparent area gives black with
          // alpha 0.
          const double a = p[3] * w;
          acc[0] += p[0] * a;
          acc[1] += p[1] * a;
          acc[2] += p[2] * a;
          acc[3] += a;
        }
      }
      uint8_t* q = &out.rgba[(size_t(y) * width + x) * 4];
      const double alpha = std::clamp(acc[3], 0.0, 255.0);
      for (int c = 0; c < 3; ++c) {
        q[c] = acc[3] > 0 ? uint8_t(std::clamp(acc[c] / acc[3] + 0.5, 0.0, 255.0)) : 0;
      }
      q[3] = uint8_t(alpha + 0.5 > 255 ? 255 : alpha + 0.5);
    }
  }
  return out;
}

const generated::IconImage* pick(IconResource resource, uint32_t wanted) {
  const generated::IconImage* best = nullptr;
  for (const auto& image : resource) {
    if (image.size == 0) continue;
    if (image.size >= wanted) {
      // With 32 wanted and sizes 16, 48 and 256, 48 wins; with only 16 and 24, 24 wins. Images of
      // size 0 never count.
      if (!best || best->size < wanted || image.size < best->size) best = &image;
    } else if (!best || (best->size < wanted && image.size > best->size)) {
      best = &image;
    }
  }
  return best;
}

std::optional<RgbaImage> read_colour(const generated::IconImage& image) {
  const size_t size = image.size;
  // AND-mask rows are padded to 32 bits: a 48-pixel row takes 8 bytes, a 16-pixel row 4.
  const size_t mask_stride = ((size + 31) / 32) * 4;
  if (image.bgra.empty()) return std::nullopt;  // monochrome icons are not supported
  if (image.bgra.size() != size * size * 4 || image.and_mask.size() != mask_stride * size) {
    return std::nullopt;
  }
  RgbaImage rgba{image.size, image.size, std::vector<uint8_t>(size * size * 4)};
  bool any_alpha = false;
  for (size_t i = 0; i < size * size; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(image.bgra.data()) + i * 4;
    rgba.rgba[i * 4 + 0] = p[2];
    rgba.rgba[i * 4 + 1] = p[1];
    rgba.rgba[i * 4 + 2] = p[0];
    rgba.rgba[i * 4 + 3] = p[3];
    any_alpha |= p[3] != 0;
  }
  if (!any_alpha) {
    // An icon drawn without an alpha channel: its mask says which pixels show.
    for (size_t y = 0; y < size; ++y) {
      for (size_t x = 0; x < size; ++x) {
        const auto bits = uint8_t(image.and_mask[y * mask_stride + x / 8]);
        // A set mask bit means transparent. Bits run from the most significant one, so x = 0 is
        // bit 0x80 of the row's first byte.
        const bool transparent = bits & (0x80 >> (x % 8));
        rgba.rgba[(y * size + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return rgba;
}

}  // namespace

std::optional<RgbaImage> load_default_window_icon(IconResource resource, int metric_w,
                                                  int metric_h) {
  const auto width = uint32_t(metric_w > 0 ? metric_w : 32);
  const auto height = uint32_t(metric_h > 0 ? metric_h : 32);
  const generated::IconImage* image = pick(resource, std::max(width, height));
  if (!image) return std::nullopt;
  auto colour = read_colour(*image);
  if (!colour) return std::nullopt;
  return resample(*colour, width, height);
}

}  // namespace tessarin
