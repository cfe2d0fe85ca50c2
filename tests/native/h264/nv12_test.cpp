// The RGBA and B,G,R,X -> NV12 conversions: the documented values, the padding of odd sizes, and
// the fast paths against the per-pixel arithmetic written out here independently.
#include "h264/nv12.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin {
namespace {

std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  return px;
}

std::vector<uint8_t> random_frame(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (auto& b : px) b = static_cast<uint8_t>(rng());
  return px;
}

std::vector<uint8_t> convert(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(nv12_size(w, h), 0xAB);
  rgba_to_nv12(rgba, w, h, out);
  return out;
}

// The conversion as the encoder's description states it, loop for loop.
std::vector<uint8_t> oracle(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
  const uint32_t ew = (w + 1) / 2 * 2, eh = (h + 1) / 2 * 2;
  std::vector<uint8_t> out(size_t{ew} * eh * 3 / 2);
  auto at = [&](uint32_t row, uint32_t col, int ch) {
    return px[(size_t{std::min(row, h - 1)} * w + std::min(col, w - 1)) * 4 + ch];
  };
  for (uint32_t j = 0; j < eh; ++j)
    for (uint32_t k = 0; k < ew; ++k) {
      float y = 0.299f * at(j, k, 0) + 0.587f * at(j, k, 1) + 0.114f * at(j, k, 2);
      out[size_t{j} * ew + k] = static_cast<uint8_t>(std::clamp(y, 0.0f, 255.0f));
    }
  for (uint32_t t = 0; t < eh / 2; ++t)
    for (uint32_t c = 0; c < ew / 2; ++c) {
      float avg[3];
      for (int ch = 0; ch < 3; ++ch)
        avg[ch] = static_cast<float>(at(2 * t, 2 * c, ch) + at(2 * t, 2 * c + 1, ch) + at(2 * t + 1, 2 * c, ch) +
                                     at(2 * t + 1, 2 * c + 1, ch)) / 4.0f;
      float u = -0.169f * avg[0] - 0.331f * avg[1] + 0.5f * avg[2] + 128.0f;
      float v = 0.5f * avg[0] - 0.419f * avg[1] - 0.081f * avg[2] + 128.0f;
      out[size_t{ew} * (eh + t) + 2 * c] = static_cast<uint8_t>(std::clamp(u, 0.0f, 255.0f));
      out[size_t{ew} * (eh + t) + 2 * c + 1] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
  return out;
}

struct ColourCase {
  const char* name;
  uint8_t r, g, b;
  uint8_t y, u, v;
};

TEST(Nv12, SolidColoursGiveTheDocumentedValues) {
  const ColourCase cases[] = {
      {"white", 255, 255, 255, 255, 128, 128},
      {"black", 0, 0, 0, 0, 128, 128},
      {"red", 255, 0, 0, 76, 84, 255},  // V is 255.5 before clamping
      {"blue", 0, 0, 255, 29, 255, 107},
      {"green", 0, 255, 0, 149, 43, 21},
  };
  for (const auto& c : cases) {
    for (auto [w, h] : {std::pair{64u, 4u}, std::pair{33u, 3u}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " " << w << "x" << h);
      auto out = convert(solid(w, h, c.r, c.g, c.b), w, h);
      const size_t luma = size_t{even_up(w)} * even_up(h);
      for (size_t i = 0; i < luma; ++i) ASSERT_EQ(out[i], c.y) << "luma " << i;
      for (size_t i = luma; i < out.size(); i += 2) {
        ASSERT_EQ(out[i], c.u) << "U " << i;
        ASSERT_EQ(out[i + 1], c.v) << "V " << i;
      }
    }
  }
}

TEST(Nv12, SizesRoundUpToEven) {
  EXPECT_EQ(nv12_size(1920, 1080), 3'110'400u);
  EXPECT_EQ(nv12_size(1365, 767), size_t{1366} * 768 * 3 / 2);
  EXPECT_EQ(nv12_size(3, 3), 24u);
  EXPECT_EQ(nv12_size(1, 1), 6u);
}

TEST(Nv12, OddSizeRepeatsLastRowAndColumn) {
  // 3 × 3 frame, each pixel a different grey so every byte of the result can be traced.
  const uint8_t grey[3][3] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  std::vector<uint8_t> px;
  for (auto& row : grey)
    for (uint8_t g : row) px.insert(px.end(), {g, g, g, 255});
  auto out = convert(px, 3, 3);
  ASSERT_EQ(out.size(), 24u);
  // A grey g gives luma g (0.299 + 0.587 + 0.114 sums to 1 closely enough for these values).
  const uint8_t expected_luma[16] = {10, 20, 30, 30, 40, 50, 60, 60, 70, 80, 90, 90, 70, 80, 90, 90};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], expected_luma[i]) << i;
  // Chroma of a grey block is neutral, wherever the block is.
  for (int i = 16; i < 24; ++i) EXPECT_EQ(out[i], 128) << i;

  // With colour, the bottom-right block is pixel (2,2) four times: the same as a solid frame.
  std::vector<uint8_t> colour = random_frame(3, 3, 7);
  colour[(2 * 3 + 2) * 4 + 0] = 255;
  colour[(2 * 3 + 2) * 4 + 1] = 0;
  colour[(2 * 3 + 2) * 4 + 2] = 0;
  out = convert(colour, 3, 3);
  EXPECT_EQ(out[16 + 4 + 2], 84);   // U of red, block (1, 1)
  EXPECT_EQ(out[16 + 4 + 3], 255);  // V of red
  EXPECT_EQ(out, oracle(colour, 3, 3));
}

TEST(Nv12, FastPathMatchesTheArithmeticByteForByte) {
  uint32_t seed = 1;
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, 1}, {1, 2}, {2, 1}, {1920, 1080}, {1365, 767}, {17, 9}};
  for (uint32_t w = 1; w <= 48; ++w)
    for (uint32_t h : {1u, 2u, 3u, 5u}) sizes.push_back({w, h});
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto px = random_frame(w, h, seed++);
    auto want = oracle(px, w, h);
    ASSERT_EQ(convert(px, w, h), want);
    std::vector<uint8_t> ref(nv12_size(w, h));
    rgba_to_nv12_reference(px, w, h, ref);
    ASSERT_EQ(ref, want);
  }
}

// The capture's own pixels: B,G,R,X rows with padding after each (the X server's row pitch may
// exceed width × 4), converted in place. The padding bytes are noise that must never be read as
// picture, and the result must be the RGBA definition's for the same colours.
TEST(Nv12, BgrxRowsWithAnyPitchGiveTheDefinitionsBytes) {
  uint32_t seed = 100;
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{1, 1}, {2, 1}, {1, 2}, {1920, 1080}, {1365, 767}, {17, 9}, {33, 3}};
  for (uint32_t w = 1; w <= 40; w += 3)
    for (uint32_t h : {1u, 2u, 5u}) sizes.push_back({w, h});
  for (auto [w, h] : sizes)
    for (size_t extra : {size_t{0}, size_t{4}, size_t{60}}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " pitch +" << extra);
      const size_t pitch = size_t{w} * 4 + extra;
      auto rgba = random_frame(w, h, seed++);
      std::vector<uint8_t> bgrx = random_frame(uint32_t(pitch / 4 + 1), h, seed++);  // noise in the padding
      bgrx.resize((h - 1) * pitch + size_t{w} * 4);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* s = &rgba[(size_t{y} * w + x) * 4];
          uint8_t* d = &bgrx[y * pitch + size_t{x} * 4];
          d[0] = s[2], d[1] = s[1], d[2] = s[0];  // d[3] keeps its noise: X bytes are not alpha
        }
      const auto want = oracle(rgba, w, h);
      std::vector<uint8_t> fast(nv12_size(w, h), 0xAB), ref(nv12_size(w, h), 0xCD);
      bgrx_to_nv12(bgrx.data(), pitch, w, h, fast);
      ASSERT_EQ(fast, want);
      bgrx_to_nv12_reference(bgrx.data(), pitch, w, h, ref);
      ASSERT_EQ(ref, want);
    }
}

TEST(Nv12, EveryColourGivesTheSameLumaOnBothPaths) {
  // All 2^24 colours, one per pixel of a 4096 × 4096 frame.
  const uint32_t w = 4096, h = 4096;
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint32_t i = 0; i < w * h; ++i) {
    px[size_t{i} * 4] = static_cast<uint8_t>(i >> 16);
    px[size_t{i} * 4 + 1] = static_cast<uint8_t>(i >> 8);
    px[size_t{i} * 4 + 2] = static_cast<uint8_t>(i);
    px[size_t{i} * 4 + 3] = static_cast<uint8_t>(i * 7);
  }
  std::vector<uint8_t> fast(nv12_size(w, h)), ref(nv12_size(w, h));
  rgba_to_nv12(px, w, h, fast);
  rgba_to_nv12_reference(px, w, h, ref);
  ASSERT_TRUE(fast == ref);
}

}  // namespace
}  // namespace tessarin
