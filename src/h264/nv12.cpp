#include "h264/nv12.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSARIN_NV12_AVX2 1
#endif

namespace tessarin {
namespace {

// The arithmetic of one luma sample and one chroma pair. Every vector path below evaluates
// exactly these operations in this order.
inline uint8_t luma(float r, float g, float b) {
  float y = 0.299f * r + 0.587f * g + 0.114f * b;
  return static_cast<uint8_t>(std::clamp(y, 0.0f, 255.0f));
}

inline void chroma(float r, float g, float b, uint8_t* uv) {
  float u = -0.169f * r - 0.331f * g + 0.5f * b + 128.0f;
  float v = 0.5f * r - 0.419f * g - 0.081f * b + 128.0f;
  uv[0] = static_cast<uint8_t>(std::clamp(u, 0.0f, 255.0f));
  uv[1] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// The average of the 2 × 2 block whose top-left is (x0, y0) and bottom-right (x1, y1), per
// channel. A sum of four bytes and a division by four are exact in single precision.
// The source's byte order: where red and blue sit in each 4-byte pixel (green is always byte 1).
// R,G,B,A frames put red first; the X server's B,G,R,X pixels put it third.
struct Rgba {
  static constexpr int kRed = 0, kBlue = 2;
};
struct Bgrx {
  static constexpr int kRed = 2, kBlue = 0;
};

// The average of the 2 × 2 block of columns x0, x1 of the rows ra and rb, per channel. A sum of
// four bytes and a division by four are exact in single precision.
template <class L>
inline void chroma_block(const uint8_t* ra, const uint8_t* rb, uint32_t x0, uint32_t x1, uint8_t* uv) {
  const uint8_t* p00 = ra + size_t{x0} * 4;
  const uint8_t* p01 = ra + size_t{x1} * 4;
  const uint8_t* p10 = rb + size_t{x0} * 4;
  const uint8_t* p11 = rb + size_t{x1} * 4;
  constexpr int R = L::kRed, B = L::kBlue;
  float r = static_cast<float>(p00[R] + p01[R] + p10[R] + p11[R]) / 4.0f;
  float g = static_cast<float>(p00[1] + p01[1] + p10[1] + p11[1]) / 4.0f;
  float b = static_cast<float>(p00[B] + p01[B] + p10[B] + p11[B]) / 4.0f;
  chroma(r, g, b, uv);
}

template <class L>
inline uint8_t luma_at(const uint8_t* px) {
  return luma(static_cast<float>(px[L::kRed]), static_cast<float>(px[1]), static_cast<float>(px[L::kBlue]));
}

// Luma of columns [from, width) of one source row, then the repeated last column.
template <class L>
void luma_row_tail(const uint8_t* src, uint32_t width, uint32_t encode_width, uint32_t from, uint8_t* dst) {
  for (uint32_t k = from; k < width; ++k) dst[k] = luma_at<L>(src + size_t{k} * 4);
  if (encode_width > width) dst[width] = dst[width - 1];
}

// Chroma pairs [from, encode_width / 2) of the source rows `ra` and `rb`.
template <class L>
void chroma_row_tail(const uint8_t* ra, const uint8_t* rb, uint32_t width, uint32_t encode_width, uint32_t from,
                     uint8_t* dst) {
  for (uint32_t c = from; c < encode_width / 2; ++c) {
    uint32_t x0 = std::min(2 * c, width - 1), x1 = std::min(2 * c + 1, width - 1);
    chroma_block<L>(ra, rb, x0, x1, dst + size_t{c} * 2);
  }
}

#ifdef TESSARIN_NV12_AVX2

__attribute__((target("avx2"))) inline __m256 channel(__m256i px, int shift) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, shift), _mm256_set1_epi32(0xFF)));
}

__attribute__((target("avx2"))) inline __m256i clamp_truncate(__m256 v) {
  v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(v);
}

// Luma of 8 pixels as 8 int32 in 0..255.
template <class L>
__attribute__((target("avx2"))) inline __m256i luma8(const uint8_t* src) {
  __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  __m256 r = channel(px, 8 * L::kRed), g = channel(px, 8), b = channel(px, 8 * L::kBlue);
  __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.299f), r),
                                         _mm256_mul_ps(_mm256_set1_ps(0.587f), g)),
                           _mm256_mul_ps(_mm256_set1_ps(0.114f), b));
  return clamp_truncate(y);
}

template <class L>
__attribute__((target("avx2"))) void luma_row_avx2(const uint8_t* src, uint32_t width, uint32_t encode_width,
                                                   uint8_t* dst) {
  uint32_t k = 0;
  for (; k + 16 <= width; k += 16) {
    __m256i lo = luma8<L>(src + size_t{k} * 4), hi = luma8<L>(src + size_t{k} * 4 + 32);
    // packus works per 128-bit lane; the permute restores pixel order.
    __m256i w16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
    __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(w16), _mm256_extracti128_si256(w16, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), bytes);
  }
  luma_row_tail<L>(src, width, encode_width, k, dst);
}

// Row sums of 8 pixels of rows a and b, R and B in the low and high 16 bits of each lane
// (`shift` 0), or G and A (`shift` 8).
__attribute__((target("avx2"))) inline __m256i pair_rows(__m256i a, __m256i b, int shift) {
  const __m256i m = _mm256_set1_epi32(0x00FF00FF);
  return _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(a, shift), m),
                          _mm256_and_si256(_mm256_srli_epi32(b, shift), m));
}

template <class L>
__attribute__((target("avx2"))) void chroma_row_avx2(const uint8_t* ra, const uint8_t* rb, uint32_t width,
                                                     uint32_t encode_width, uint8_t* dst) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256 quarter = _mm256_set1_ps(0.25f);  // x / 4 and x * 0.25 are both exact here
  uint32_t c = 0;
  // 8 chroma pairs from 16 pixels of each row, all inside the row.
  for (; 2 * c + 16 <= width; c += 8) {
    const size_t off = size_t{c} * 8;
    __m256i a_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + off));
    __m256i a_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + off + 32));
    __m256i b_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + off));
    __m256i b_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + off + 32));
    // Sums of four bytes fit 16 bits, so adjacent pixels add as whole 32-bit lanes; hadd gives
    // pairs in the order 0 1 4 5 | 2 3 6 7, put right by the final permute.
    __m256i rbs = _mm256_hadd_epi32(pair_rows(a_lo, b_lo, 0), pair_rows(a_hi, b_hi, 0));
    __m256i gas = _mm256_hadd_epi32(pair_rows(a_lo, b_lo, 8), pair_rows(a_hi, b_hi, 8));
    // Bytes 0 and 2 of each pixel sit in the low and high halves; which is red is the layout's.
    __m256i low_sum = _mm256_and_si256(rbs, low16), high_sum = _mm256_srli_epi32(rbs, 16);
    __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(L::kRed == 0 ? low_sum : high_sum), quarter);
    __m256 bl = _mm256_mul_ps(_mm256_cvtepi32_ps(L::kRed == 0 ? high_sum : low_sum), quarter);
    __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(gas, low16)), quarter);
    __m256 u = _mm256_add_ps(
        _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(-0.169f), r), _mm256_mul_ps(_mm256_set1_ps(0.331f), g)),
                      _mm256_mul_ps(_mm256_set1_ps(0.5f), bl)),
        _mm256_set1_ps(128.0f));
    __m256 v = _mm256_add_ps(
        _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), r), _mm256_mul_ps(_mm256_set1_ps(0.419f), g)),
                      _mm256_mul_ps(_mm256_set1_ps(0.081f), bl)),
        _mm256_set1_ps(128.0f));
    __m256i uv = _mm256_or_si256(clamp_truncate(u), _mm256_slli_epi32(clamp_truncate(v), 8));
    uv = _mm256_permute4x64_epi64(uv, 0xD8);
    __m128i out = _mm_packus_epi32(_mm256_castsi256_si128(uv), _mm256_extracti128_si256(uv, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t{c} * 2), out);
  }
  chroma_row_tail<L>(ra, rb, width, encode_width, c, dst);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

using LumaRow = void (*)(const uint8_t*, uint32_t, uint32_t, uint8_t*);
using ChromaRow = void (*)(const uint8_t*, const uint8_t*, uint32_t, uint32_t, uint8_t*);

template <class L>
void luma_row_scalar(const uint8_t* src, uint32_t width, uint32_t encode_width, uint8_t* dst) {
  luma_row_tail<L>(src, width, encode_width, 0, dst);
}

template <class L>
void chroma_row_scalar(const uint8_t* ra, const uint8_t* rb, uint32_t width, uint32_t encode_width, uint8_t* dst) {
  chroma_row_tail<L>(ra, rb, width, encode_width, 0, dst);
}

// Row pair by row pair: the two source rows are read for luma and right away for chroma, while
// they are still in the cache; a separate chroma pass read the whole frame a second time.
void convert(const uint8_t* src, size_t pitch, uint32_t width, uint32_t height, uint8_t* nv12, LumaRow luma_row,
             ChromaRow chroma_row) {
  const uint32_t ew = even_up(width), eh = even_up(height);
  uint8_t* uv = nv12 + size_t{ew} * eh;
  for (uint32_t t = 0; t < eh / 2; ++t) {
    const uint32_t a = 2 * t, b = std::min(2 * t + 1, height - 1);
    const uint8_t* ra = src + size_t{a} * pitch;
    const uint8_t* rb = src + size_t{b} * pitch;
    luma_row(ra, width, ew, nv12 + size_t{a} * ew);
    if (2 * t + 1 < height) luma_row(rb, width, ew, nv12 + size_t{a + 1} * ew);
    else std::memcpy(nv12 + size_t{a + 1} * ew, nv12 + size_t{a} * ew, ew);  // the repeated last row
    chroma_row(ra, rb, width, ew, uv + size_t{t} * ew);
  }
}

template <class L>
void convert_fast(const uint8_t* src, size_t pitch, uint32_t width, uint32_t height, uint8_t* nv12) {
#ifdef TESSARIN_NV12_AVX2
  if (has_avx2()) return convert(src, pitch, width, height, nv12, luma_row_avx2<L>, chroma_row_avx2<L>);
#endif
  convert(src, pitch, width, height, nv12, luma_row_scalar<L>, chroma_row_scalar<L>);
}

}  // namespace

void rgba_to_nv12_reference(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, std::span<uint8_t> nv12) {
  convert(rgba.data(), size_t{width} * 4, width, height, nv12.data(), luma_row_scalar<Rgba>, chroma_row_scalar<Rgba>);
}

void rgba_to_nv12(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, std::span<uint8_t> nv12) {
  convert_fast<Rgba>(rgba.data(), size_t{width} * 4, width, height, nv12.data());
}

void bgrx_to_nv12_reference(const uint8_t* bgrx, size_t pitch, uint32_t width, uint32_t height, std::span<uint8_t> nv12) {
  convert(bgrx, pitch, width, height, nv12.data(), luma_row_scalar<Bgrx>, chroma_row_scalar<Bgrx>);
}

void bgrx_to_nv12(const uint8_t* bgrx, size_t pitch, uint32_t width, uint32_t height, std::span<uint8_t> nv12) {
  convert_fast<Bgrx>(bgrx, pitch, width, height, nv12.data());
}

}  // namespace tessarin
