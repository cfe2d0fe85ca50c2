#include "capture/lanczos.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tessarin {
namespace {

// Weights carry 14 fractional bits and are rounded so that each output pixel's weights add up to
// exactly one. The vertical pass keeps 6 fractional bits in a 16-bit intermediate, unclipped, so
// the overshoot at hard edges is not lost between the passes. Every sum stays inside 32 bits,
// negative lobes included (the weights' absolute values add up to less than 1.3).
constexpr int kWeightBits = 14;
constexpr int kBetweenBits = 6;
constexpr int kVerticalShift = kWeightBits - kBetweenBits;
constexpr int kHorizontalShift = kWeightBits + kBetweenBits;
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -kSupport && x < kSupport) ? sinc(x) * sinc(x / kSupport) : 0.0; }

uint8_t clip8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

void build_axis(LanczosResizer::Axis& axis, uint32_t in, uint32_t out) {
  if (axis.in == in && axis.out == out) return;
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  // Room for every window, rounded up to whole pairs for the paired multiply-adds.
  uint32_t taps = static_cast<uint32_t>(std::ceil(support)) * 2 + 1;
  taps += taps % 2;

  axis.in = in;
  axis.out = out;
  axis.taps = taps;
  axis.first.assign(out, 0);
  axis.weights.assign(static_cast<size_t>(out) * taps, 0);
  std::vector<double> w(taps);
  for (uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const int64_t lo = std::max<int64_t>(static_cast<int64_t>(std::floor(center - support + 0.5)), 0);
    const int64_t hi = std::min<int64_t>(static_cast<int64_t>(std::floor(center + support + 0.5)), in);
    double total = 0;
    std::fill(w.begin(), w.end(), 0.0);
    for (int64_t x = lo; x < hi; ++x) {
      w[x - lo] = lanczos3((x - center + 0.5) / filter_scale);
      total += w[x - lo];
    }
    axis.first[i] = static_cast<uint32_t>(lo);
    int16_t* fixed = &axis.weights[static_cast<size_t>(i) * taps];
    int32_t sum = 0;
    size_t largest = 0;
    for (uint32_t k = 0; k < taps; ++k) {
      fixed[k] = total != 0.0 ? static_cast<int16_t>(std::lround(w[k] / total * (1 << kWeightBits))) : 0;
      sum += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    // Rounding must not brighten or darken a flat area.
    fixed[largest] = static_cast<int16_t>(fixed[largest] + ((1 << kWeightBits) - sum));
  }
}

// ---- vertical: one output row is a weighted sum of `taps` whole source rows
void vertical_row_plain(const uint8_t* rows, size_t stride, const int16_t* w, uint32_t taps, int16_t* out,
                        size_t from) {
  for (size_t x = from; x < stride; ++x) {
    int32_t acc = 1 << (kVerticalShift - 1);
    for (uint32_t k = 0; k < taps; ++k) acc += w[k] * rows[k * stride + x];
    out[x] = static_cast<int16_t>(acc >> kVerticalShift);
  }
}

// Sixteen bytes at a time, two rows per multiply-add. SSE2 is part of every x86-64.
void vertical_row_sse2(const uint8_t* rows, size_t stride, const int16_t* w, uint32_t taps, int16_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(1 << (kVerticalShift - 1));
  size_t x = 0;
  for (; x + 16 <= stride; x += 16) {
    __m128i a0 = half, a1 = half, a2 = half, a3 = half;
    for (uint32_t k = 0; k < taps; k += 2) {
      const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k * stride + x));
      const __m128i r1 = k + 1 < taps ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + (k + 1) * stride + x))
                                      : zero;
      const int32_t w1 = k + 1 < taps ? w[k + 1] : 0;
      const __m128i pair = _mm_set1_epi32(static_cast<uint16_t>(w[k]) | static_cast<int32_t>(static_cast<uint32_t>(w1) << 16));
      const __m128i lo0 = _mm_unpacklo_epi8(r0, zero), lo1 = _mm_unpacklo_epi8(r1, zero);
      const __m128i hi0 = _mm_unpackhi_epi8(r0, zero), hi1 = _mm_unpackhi_epi8(r1, zero);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(lo0, lo1), pair));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(lo0, lo1), pair));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(hi0, hi1), pair));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(hi0, hi1), pair));
    }
    const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(a0, kVerticalShift), _mm_srai_epi32(a1, kVerticalShift));
    const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(a2, kVerticalShift), _mm_srai_epi32(a3, kVerticalShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), hi);
  }
  vertical_row_plain(rows, stride, w, taps, out, x);
}

// ---- horizontal: one output pixel is a weighted sum of neighbouring pixels of its row
void horizontal_row_plain(const int16_t* row, const LanczosResizer::Axis& axis, uint8_t* out) {
  constexpr int32_t half = 1 << (kHorizontalShift - 1);
  for (uint32_t x = 0; x < axis.out; ++x) {
    const int16_t* w = &axis.weights[static_cast<size_t>(x) * axis.taps];
    const int16_t* p = row + static_cast<size_t>(axis.first[x]) * 3;
    const uint32_t taps = std::min(axis.taps, axis.in - axis.first[x]);
    int32_t r = half, g = half, b = half;
    for (uint32_t k = 0; k < taps; ++k) {
      r += w[k] * p[3 * k];
      g += w[k] * p[3 * k + 1];
      b += w[k] * p[3 * k + 2];
    }
    out[3 * x] = clip8(r >> kHorizontalShift);
    out[3 * x + 1] = clip8(g >> kHorizontalShift);
    out[3 * x + 2] = clip8(b >> kHorizontalShift);
  }
}

// Two taps of all three channels per multiply-add: eight 16-bit values from R0 G0 B0 R1 G1 B1
// are shuffled into R0 R1 G0 G1 B0 B1 and weighed by w0 w1 w0 w1 w0 w1. Reads may run past the
// window (into zero weights), so the row buffer carries padding.
__attribute__((target("ssse3"))) void horizontal_row_ssse3(const int16_t* row, const LanczosResizer::Axis& axis,
                                                           const int16_t* pairs, uint8_t* out) {
  const __m128i order = _mm_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1);
  const __m128i half = _mm_set1_epi32(1 << (kHorizontalShift - 1));
  const uint32_t steps = axis.taps / 2;
  for (uint32_t x = 0; x < axis.out; ++x) {
    const int16_t* p = row + static_cast<size_t>(axis.first[x]) * 3;
    const __m128i* w = reinterpret_cast<const __m128i*>(pairs + static_cast<size_t>(x) * steps * 8);
    __m128i acc = half;
    for (uint32_t s = 0; s < steps; ++s) {
      const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 6 * s)), order);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_loadu_si128(w + s)));
    }
    const __m128i sums = _mm_srai_epi32(acc, kHorizontalShift);
    const int32_t rgb = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sums, sums), _mm_setzero_si128()));
    std::memcpy(out + 3 * static_cast<size_t>(x), &rgb, 3);
  }
}

}  // namespace

void LanczosResizer::resize(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst,
                            uint32_t dst_width, uint32_t dst_height) {
  build_axis(vertical_, src_height, dst_height);
  build_axis(horizontal_, src_width, dst_width);
  const bool simd = simd_ && has_ssse3();
  if (simd && pairs_for_ != std::pair{src_width, dst_width}) {
    // Per output pixel and tap pair: w0 w1 w0 w1 w0 w1 0 0.
    const uint32_t steps = horizontal_.taps / 2;
    pairs_.assign(static_cast<size_t>(dst_width) * steps * 8, 0);
    for (uint32_t x = 0; x < dst_width; ++x)
      for (uint32_t s = 0; s < steps; ++s) {
        const int16_t* w = &horizontal_.weights[static_cast<size_t>(x) * horizontal_.taps + 2 * s];
        int16_t* v = &pairs_[(static_cast<size_t>(x) * steps + s) * 8];
        for (int c = 0; c < 3; ++c) v[2 * c] = w[0], v[2 * c + 1] = w[1];
      }
    pairs_for_ = {src_width, dst_width};
  }

  const size_t src_stride = static_cast<size_t>(src_width) * 3;
  const size_t dst_stride = static_cast<size_t>(dst_width) * 3;
  // The horizontal reads of the last row may run a window's width past its end.
  between_.resize(src_stride * dst_height + 3 * static_cast<size_t>(horizontal_.taps) + 16, 0);

  pool_.parallel_for(dst_height, 8, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const int16_t* w = &vertical_.weights[y * vertical_.taps];
      const uint8_t* rows = src + vertical_.first[y] * src_stride;
      const uint32_t taps = std::min(vertical_.taps, src_height - vertical_.first[y]);
      int16_t* out = &between_[y * src_stride];
      if (simd) vertical_row_sse2(rows, src_stride, w, taps, out);
      else vertical_row_plain(rows, src_stride, w, taps, out, 0);
    }
  });

  pool_.parallel_for(dst_height, 8, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const int16_t* row = &between_[y * src_stride];
      if (simd) horizontal_row_ssse3(row, horizontal_, pairs_.data(), dst + y * dst_stride);
      else horizontal_row_plain(row, horizontal_, dst + y * dst_stride);
    }
  });
}

}  // namespace tessarin
