// RGBA or B,G,R,X -> NV12 for the H.264 encoder: BT.601 coefficients, full range, in single-precision
// floating point with truncation, odd sizes padded by repeating the last row and column. The
// vector path must give exactly the bytes of the per-pixel reference, so this arithmetic is
// compiled without floating-point contraction (see CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessarin {

// A frame dimension rounded up to the next even number (the encoder's picture size).
constexpr uint32_t even_up(uint32_t v) { return v + (v & 1); }

// Bytes of an NV12 picture of the encode size of a width × height frame.
constexpr size_t nv12_size(uint32_t width, uint32_t height) {
  return size_t{even_up(width)} * even_up(height) * 3 / 2;
}

// Converts a width × height RGBA8 frame (rows of exactly width × 4 bytes) into NV12 of
// even_up(width) × even_up(height). `rgba` holds at least width × height × 4 bytes and `nv12`
// at least nv12_size(width, height); width and height are not 0. Uses AVX2 when the CPU has it.
void rgba_to_nv12(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, std::span<uint8_t> nv12);

// The same arithmetic one pixel at a time: the definition the fast path is held to.
void rgba_to_nv12_reference(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, std::span<uint8_t> nv12);

// The same from the X server's B,G,R,X pixels, rows `pitch` bytes apart (pitch ≥ width × 4), so
// a capture is converted straight from the capturer's memory, without an R,G,B,A copy between.
// `bgrx` holds (height - 1) × pitch + width × 4 bytes.
void bgrx_to_nv12(const uint8_t* bgrx, size_t pitch, uint32_t width, uint32_t height, std::span<uint8_t> nv12);
void bgrx_to_nv12_reference(const uint8_t* bgrx, size_t pitch, uint32_t width, uint32_t height, std::span<uint8_t> nv12);

}  // namespace tessarin
