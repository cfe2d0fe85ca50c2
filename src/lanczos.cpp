#include "lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tessarin {
namespace {

// The vertical pass weighs 8-bit pixels with 22-bit weights and keeps 6 fractional bits in a
// 16-bit intermediate, unclipped, so the overshoot at hard edges is not lost between the passes.
// The horizontal pass weighs those with 14-bit weights. Both sums stay inside 32 bits, negative
// lobes included (the weights' absolute values add up to less than 1.3).
constexpr int kVerticalBits = 22;
constexpr int kBetweenBits = 6;
constexpr int kHorizontalBits = 14;
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

uint8_t clip8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

void build_axis(LanczosResizer::Axis& axis, uint32_t in, uint32_t out, int bits) {
  if (axis.in == in && axis.out == out) return;
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  const uint32_t taps = static_cast<uint32_t>(std::ceil(support)) * 2 + 1;

  axis.in = in;
  axis.out = out;
  axis.taps = taps;
  axis.first.assign(out, 0);
  axis.weights.assign(static_cast<size_t>(out) * taps, 0);
  std::vector<double> w(taps);
  for (uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    int64_t lo = static_cast<int64_t>(std::floor(center - support + 0.5));
    int64_t hi = static_cast<int64_t>(std::floor(center + support + 0.5));
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, in);  // hi - lo never exceeds taps
    double total = 0;
    std::fill(w.begin(), w.end(), 0.0);
    for (int64_t x = lo; x < hi; ++x) {
      w[x - lo] = lanczos3((x - center + 0.5) / filter_scale);
      total += w[x - lo];
    }
    axis.first[i] = static_cast<uint32_t>(lo);
    int32_t* fixed = &axis.weights[static_cast<size_t>(i) * taps];
    for (uint32_t k = 0; k < taps; ++k)
      fixed[k] = total != 0.0 ? static_cast<int32_t>(std::lround(w[k] / total * (1 << bits))) : 0;
  }
}

}  // namespace

void LanczosResizer::resize(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst,
                            uint32_t dst_width, uint32_t dst_height) {
  build_axis(vertical_, src_height, dst_height, kVerticalBits);
  build_axis(horizontal_, src_width, dst_width, kHorizontalBits);
  const size_t src_stride = static_cast<size_t>(src_width) * 3;
  const size_t dst_stride = static_cast<size_t>(dst_width) * 3;
  between_.resize(src_stride * dst_height);

  // Vertical: each output row is a weighted sum of whole source rows.
  pool_.parallel_for(dst_height, 8, [&](size_t begin, size_t end) {
    constexpr int shift = kVerticalBits - kBetweenBits;
    std::vector<int32_t> acc(src_stride);
    for (size_t y = begin; y < end; ++y) {
      std::fill(acc.begin(), acc.end(), 1 << (shift - 1));
      const int32_t* w = &vertical_.weights[y * vertical_.taps];
      const uint8_t* rows = src + vertical_.first[y] * src_stride;
      const uint32_t taps = std::min(vertical_.taps, src_height - vertical_.first[y]);
      for (uint32_t k = 0; k < taps; ++k) {
        const int32_t c = w[k];
        if (c == 0) continue;
        const uint8_t* row = rows + k * src_stride;
        int32_t* a = acc.data();
        for (size_t x = 0; x < src_stride; ++x) a[x] += c * row[x];
      }
      int16_t* out = &between_[y * src_stride];
      for (size_t x = 0; x < src_stride; ++x) out[x] = static_cast<int16_t>(acc[x] >> shift);
    }
  });

  // Horizontal: each output pixel is a weighted sum of neighbouring pixels of its row.
  pool_.parallel_for(dst_height, 8, [&](size_t begin, size_t end) {
    constexpr int shift = kHorizontalBits + kBetweenBits;
    constexpr int32_t half = 1 << (shift - 1);
    for (size_t y = begin; y < end; ++y) {
      const int16_t* row = &between_[y * src_stride];
      uint8_t* out = dst + y * dst_stride;
      for (uint32_t x = 0; x < dst_width; ++x) {
        const int32_t* w = &horizontal_.weights[static_cast<size_t>(x) * horizontal_.taps];
        const int16_t* p = row + static_cast<size_t>(horizontal_.first[x]) * 3;
        const uint32_t taps = std::min(horizontal_.taps, src_width - horizontal_.first[x]);
        int32_t r = half, g = half, b = half;
        for (uint32_t k = 0; k < taps; ++k) {
          r += w[k] * p[3 * k];
          g += w[k] * p[3 * k + 1];
          b += w[k] * p[3 * k + 2];
        }
        out[3 * x] = clip8(r >> shift);
        out[3 * x + 1] = clip8(g >> shift);
        out[3 * x + 2] = clip8(b >> shift);
      }
    }
  });
}

}  // namespace tessarin
