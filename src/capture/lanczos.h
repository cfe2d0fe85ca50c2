// Lanczos3 reduction of packed RGB images (3 bytes per pixel, rows top to bottom, tightly
// packed). Separable and in fixed point: first a vertical pass into an unclipped 16-bit image of
// the source width and the target height (long runs of contiguous bytes, which the compiler vectorises), then a
// horizontal pass; the rows of each pass run in parallel on the row pool. When reducing, the
// filter widens with the scale (support 3 × scale) so that every source pixel contributes; the
// weights of each output pixel are normalised to sum to one. The weight tables of the last size
// pair are kept, so a session of equal frames computes them once. With SSSE3 both passes use
// paired 16-bit multiply-adds; the plain loops give the same result elsewhere.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "capture/row_pool.h"

namespace tessarin {

class LanczosResizer {
 public:
  // `simd` false keeps to the plain loops (SSE2 and SSSE3 otherwise, when the processor has them).
  explicit LanczosResizer(RowPool& pool = RowPool::shared(), bool simd = true) : pool_(pool), simd_(simd) {}

  // `dst` must hold dst_width × dst_height × 3 bytes.
  void resize(const uint8_t* src, uint32_t src_width, uint32_t src_height, uint8_t* dst, uint32_t dst_width,
              uint32_t dst_height);

  // The weights of one axis: output pixel i reads `taps` source pixels from first[i].
  struct Axis {
    uint32_t in = 0, out = 0;
    uint32_t taps = 0;
    std::vector<uint32_t> first;
    std::vector<int16_t> weights;  // out × taps, 14 fractional bits
  };

 private:
  RowPool& pool_;
  bool simd_;
  Axis horizontal_;
  Axis vertical_;
  std::vector<int16_t> pairs_;  // horizontal weights laid out for the paired multiply-adds
  std::pair<uint32_t, uint32_t> pairs_for_{0, 0};
  std::vector<int16_t> between_;  // source width × target height, 6 fractional bits
};

}  // namespace tessarin
