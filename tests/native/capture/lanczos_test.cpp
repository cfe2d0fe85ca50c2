#include "capture/lanczos.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tessarin {
namespace {

std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> img(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img[(size_t{y} * w + x) * 3];
      p[0] = uint8_t((x * 7 + y * 3) & 0xff);
      p[1] = uint8_t(((x / 9 + y / 5) % 2) * 255);  // hard edges
      p[2] = uint8_t(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.07));
    }
  return img;
}

// Lanczos3 in double precision without rounding between the passes: the yardstick.
std::vector<double> reference(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
  auto weights = [](uint32_t in, uint32_t out, uint32_t i, std::vector<std::pair<int64_t, double>>& taps) {
    const double scale = double(in) / out, fs = std::max(scale, 1.0), support = 3 * fs;
    const double center = (i + 0.5) * scale;
    taps.clear();
    double total = 0;
    for (int64_t x = std::max<int64_t>(0, int64_t(std::floor(center - support + 0.5)));
         x < std::min<int64_t>(in, int64_t(std::floor(center + support + 0.5))); ++x) {
      double t = (x - center + 0.5) / fs, v = 0;
      if (t == 0) v = 1;
      else if (std::abs(t) < 3) v = 3 * std::sin(std::numbers::pi * t) * std::sin(std::numbers::pi * t / 3) / (std::numbers::pi * std::numbers::pi * t * t);
      taps.emplace_back(x, v);
      total += v;
    }
    for (auto& tap : taps) tap.second /= total;
  };
  std::vector<double> mid(size_t{w} * oh * 3), out(size_t{ow} * oh * 3);
  std::vector<std::pair<int64_t, double>> taps;
  for (uint32_t y = 0; y < oh; ++y) {
    weights(h, oh, y, taps);
    for (uint32_t x = 0; x < w * 3; ++x) {
      double acc = 0;
      for (auto [sy, c] : taps) acc += c * src[size_t(sy) * w * 3 + x];
      mid[size_t{y} * w * 3 + x] = acc;
    }
  }
  for (uint32_t x = 0; x < ow; ++x) {
    weights(w, ow, x, taps);
    for (uint32_t y = 0; y < oh; ++y)
      for (int ch = 0; ch < 3; ++ch) {
        double acc = 0;
        for (auto [sx, c] : taps) acc += c * mid[(size_t{y} * w + sx) * 3 + ch];
        out[(size_t{y} * ow + x) * 3 + ch] = std::clamp(acc, 0.0, 255.0);
      }
  }
  return out;
}

TEST(Lanczos, FollowsTheDoublePrecisionFilter) {
  const struct {
    uint32_t w, h, ow, oh;
  } cases[] = {{1920, 1080, 1280, 720}, {301, 203, 97, 61}, {640, 480, 160, 120}, {7680, 100, 160, 2}, {5, 5, 1, 1}};
  RowPool pool(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh);
    const auto src = pattern(c.w, c.h);
    std::vector<uint8_t> got(size_t{c.ow} * c.oh * 3);
    LanczosResizer(pool).resize(src.data(), c.w, c.h, got.data(), c.ow, c.oh);
    const auto want = reference(src, c.w, c.h, c.ow, c.oh);
    double worst = 0, sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const double d = std::abs(got[i] - want[i]);
      worst = std::max(worst, d);
      sum += d;
    }
    // Only the final rounding to 8 bits may differ.
    EXPECT_LE(worst, 1.0);
    EXPECT_LT(sum / got.size(), 0.5);
  }
}

TEST(Lanczos, AFlatImageStaysFlatAndNeitherThreadsNorSimdChangeTheResult) {
  const uint32_t w = 1366, h = 768, ow = 1280, oh = 720;
  std::vector<uint8_t> flat(size_t{w} * h * 3, 0);
  for (size_t i = 0; i < flat.size(); i += 3) flat[i] = 250, flat[i + 1] = 3, flat[i + 2] = 128;
  RowPool one(1), four(4);
  std::vector<uint8_t> a(size_t{ow} * oh * 3), b(a.size());
  LanczosResizer(one).resize(flat.data(), w, h, a.data(), ow, oh);
  for (size_t i = 0; i < a.size(); i += 3) {
    ASSERT_EQ(a[i], 250);
    ASSERT_EQ(a[i + 1], 3);
    ASSERT_EQ(a[i + 2], 128);
  }
  const auto src = pattern(w, h);
  LanczosResizer(one).resize(src.data(), w, h, a.data(), ow, oh);
  LanczosResizer(four).resize(src.data(), w, h, b.data(), ow, oh);
  EXPECT_EQ(a, b);
  for (auto [iw, ih, jw, jh] : {std::tuple{w, h, ow, oh}, {7680u, 100u, 160u, 2u}, {301u, 203u, 97u, 61u}, {17u, 9u, 5u, 3u}}) {
    const auto img = pattern(iw, ih);
    std::vector<uint8_t> simd(size_t{jw} * jh * 3), plain(simd.size());
    LanczosResizer(four).resize(img.data(), iw, ih, simd.data(), jw, jh);
    LanczosResizer(four, false).resize(img.data(), iw, ih, plain.data(), jw, jh);
    EXPECT_EQ(simd, plain) << iw << "x" << ih << " -> " << jw << "x" << jh;
  }
}

TEST(RowPool, EveryRowOnceFromSeveralCallers) {
  RowPool pool(4);
  auto run = [&](size_t count, size_t grain) {
    std::vector<std::atomic<int>> hits(count);
    pool.parallel_for(count, grain, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1);
    });
    for (size_t i = 0; i < count; ++i)
      if (hits[i].load() != 1) return false;
    return true;
  };
  for (auto [count, grain] : {std::pair<size_t, size_t>{0, 1}, {1, 1}, {7, 16}, {1080, 16}, {1081, 1}, {100000, 3}}) {
    EXPECT_TRUE(run(count, grain)) << count << "/" << grain;
  }
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) good += run(997, 8);
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), 150);
}

}  // namespace
}  // namespace tessarin
