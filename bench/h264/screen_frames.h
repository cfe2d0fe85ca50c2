// Screen-like 1920 × 1080 RGBA frames for the H.264 benchmarks: a desktop with windows of text
// lines, a gradient wallpaper, a photo-like noisy panel and a moving window, so that the encoder
// meets the mix of flat areas, sharp edges and texture a shared screen has.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace tessarin::bench {

inline std::vector<uint8_t> screen_frame(uint32_t w, uint32_t h, uint32_t index) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  std::mt19937 noise(7);  // the same texture in every frame
  auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &px[(size_t{y} * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) put(x, y, uint8_t(20 + x * 60 / w), uint8_t(60 + y * 80 / h), uint8_t(120 + (x + y) * 60 / (w + h)));
  // A text window: dark glyph-like runs on white lines.
  auto text_window = [&](uint32_t x0, uint32_t y0, uint32_t ww, uint32_t hh, uint32_t seed) {
    std::mt19937 glyphs(seed);
    for (uint32_t y = y0; y < y0 + hh && y < h; ++y)
      for (uint32_t x = x0; x < x0 + ww && x < w; ++x) put(x, y, 250, 250, 250);
    for (uint32_t line = y0 + 30; line + 12 < y0 + hh; line += 18)
      for (uint32_t x = x0 + 10; x + 8 < x0 + ww; x += 8) {
        const uint32_t bits = glyphs();
        if ((bits & 7) == 0) continue;  // a space
        for (uint32_t gy = 0; gy < 12; ++gy)
          for (uint32_t gx = 0; gx < 6; ++gx)
            if ((bits >> ((gy * 6 + gx) % 31)) & 1) put(x + gx, line + gy, 30, 30, 40);
      }
    for (uint32_t y = y0; y < y0 + 24 && y < h; ++y)
      for (uint32_t x = x0; x < x0 + ww && x < w; ++x) put(x, y, 60, 90, 160);  // title bar
  };
  text_window(80, 60, 900, 700, 1);
  // A photo-like panel.
  for (uint32_t y = 600; y < 1000; ++y)
    for (uint32_t x = 1100; x < 1800; ++x) {
      const uint32_t n = noise();
      put(x, y, uint8_t(100 + (x % 97) + (n & 15)), uint8_t(80 + (y % 83) + ((n >> 4) & 15)), uint8_t(60 + ((n >> 8) & 31)));
    }
  // A window being dragged and its text scrolling: what changes from frame to frame.
  text_window(1000 + (index * 7) % 300, 100 + (index * 3) % 200, 700, 420, 100 + index);
  return px;
}

}  // namespace tessarin::bench
