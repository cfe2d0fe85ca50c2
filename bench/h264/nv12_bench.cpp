// RGBA -> NV12 of a 1920 × 1080 frame: our conversion (vector path), its per-pixel definition,
// and libswscale's RGBA -> NV12 with the same matrix and range, measured in the same run. Before
// timing, the vector path's output is checked byte for byte against the definition. Also the
// step before it on the capture thread, the screen's B,G,R,X pixels to R,G,B,A, against
// libswscale's BGR0 -> RGBA.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <string>

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include "capture/frame_handler.h"
#include "h264/nv12.h"
#include "screen_frames.h"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

const std::vector<uint8_t>& frame() {
  static const std::vector<uint8_t> f = tessarin::bench::screen_frame(kW, kH, 0);
  return f;
}

void BM_Nv12Ours(benchmark::State& state) {
  std::vector<uint8_t> out(tessarin::nv12_size(kW, kH));
  for (auto _ : state) {
    tessarin::rgba_to_nv12(frame(), kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Nv12Definition(benchmark::State& state) {
  std::vector<uint8_t> out(tessarin::nv12_size(kW, kH));
  for (auto _ : state) {
    tessarin::rgba_to_nv12_reference(frame(), kW, kH, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// `full_range`: full-range BT.601 on both sides, as our conversion; otherwise libswscale's
// defaults (limited range), its most travelled path.
void BM_Nv12Swscale(benchmark::State& state) {
  const bool full_range = state.range(0) != 0;
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_RGBA, kW, kH, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (full_range) {
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(ctx, bt601, 1, bt601, 1, 0, 1 << 16, 1 << 16);
  }
  std::vector<uint8_t> out(tessarin::nv12_size(kW, kH));
  const uint8_t* src[4] = {frame().data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {int(kW * 4), 0, 0, 0};
  uint8_t* dst[4] = {out.data(), out.data() + size_t{kW} * kH, nullptr, nullptr};
  const int dst_stride[4] = {int(kW), int(kW), 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, kH, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
}

void BM_RgbaOurs(benchmark::State& state) {
  std::vector<uint8_t> out(size_t{kW} * kH * 4);
  for (auto _ : state) {
    tessarin::bgrx_to_rgba(frame().data(), size_t{kW} * kH, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_RgbaSwscale(benchmark::State& state) {
  SwsContext* ctx = sws_getContext(kW, kH, AV_PIX_FMT_BGR0, kW, kH, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  std::vector<uint8_t> out(size_t{kW} * kH * 4);
  const uint8_t* src[4] = {frame().data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {int(kW * 4), 0, 0, 0};
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {int(kW * 4), 0, 0, 0};
  for (auto _ : state) {
    sws_scale(ctx, src, src_stride, 0, kH, dst, dst_stride);
    benchmark::DoNotOptimize(out.data());
  }
  sws_freeContext(ctx);
}

// The capture thread's whole step from the X server's B,G,R,X frame to the encoder's NV12, per
// size: 0 = the earlier path (B,G,R,X -> R,G,B,A in a fresh zero-filled block, then NV12 into a
// fresh block, as the handler and encoder did per frame), 1 = today's (B,G,R,X straight to NV12
// into memory used again), 2 = the reference: libswscale BGR0 -> YUV420P with its defaults, the
// conversion ffmpeg's x11grab -> libx264 path (the peer benchmark's floor) runs per frame.
void BM_CaptureToNv12(benchmark::State& state) {
  const int way = int(state.range(0));
  const uint32_t w = uint32_t(state.range(1)), h = uint32_t(state.range(2));
  // The 1920 × 1080 screen picture, cut or repeated to the size, in the X server's byte order.
  std::vector<uint8_t> bgrx(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* s = &frame()[(size_t{y % kH} * kW + x % kW) * 4];
      uint8_t* d = &bgrx[(size_t{y} * w + x) * 4];
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 0;
    }
  const size_t count = size_t{w} * h;
  std::vector<uint8_t> kept(tessarin::nv12_size(w, h));
  SwsContext* ctx = way == 2 ? sws_getContext(int(w), int(h), AV_PIX_FMT_BGR0, int(w), int(h), AV_PIX_FMT_YUV420P,
                                              SWS_BICUBIC, nullptr, nullptr, nullptr)
                             : nullptr;
  for (auto _ : state) {
    if (way == 0) {
      std::vector<uint8_t> rgba(count * 4);
      tessarin::bgrx_to_rgba(bgrx.data(), count, rgba.data());
      std::unique_ptr<uint8_t[]> nv12(new uint8_t[tessarin::nv12_size(w, h)]);
      tessarin::rgba_to_nv12(rgba, w, h, std::span<uint8_t>(nv12.get(), tessarin::nv12_size(w, h)));
      benchmark::DoNotOptimize(nv12.get());
    } else if (way == 1) {
      tessarin::bgrx_to_nv12(bgrx.data(), size_t{w} * 4, w, h, kept);
      benchmark::DoNotOptimize(kept.data());
    } else {
      const uint8_t* src[4] = {bgrx.data(), nullptr, nullptr, nullptr};
      const int src_stride[4] = {int(w * 4), 0, 0, 0};
      uint8_t* dst[4] = {kept.data(), kept.data() + count, kept.data() + count + count / 4, nullptr};
      const int dst_stride[4] = {int(w), int(w / 2), int(w / 2), 0};
      sws_scale(ctx, src, src_stride, 0, int(h), dst, dst_stride);
      benchmark::DoNotOptimize(kept.data());
    }
  }
  if (ctx) sws_freeContext(ctx);
}

BENCHMARK(BM_CaptureToNv12)
    ->ArgsProduct({{0, 1, 2}, {1280}, {720}})
    ->ArgsProduct({{0, 1, 2}, {1920}, {1080}})
    ->ArgsProduct({{0, 1, 2}, {2560}, {1440}})
    ->ArgNames({"way", "w", "h"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

BENCHMARK(BM_RgbaOurs)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RgbaSwscale)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Nv12Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Nv12Definition)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Nv12Swscale)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Nv12Swscale)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      times[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> fast(tessarin::nv12_size(kW, kH)), def(tessarin::nv12_size(kW, kH));
  tessarin::rgba_to_nv12(frame(), kW, kH, fast);
  tessarin::rgba_to_nv12_reference(frame(), kW, kH, def);
  const bool exact = fast == def;
  std::printf("NV12 1920x1080: vector path byte-exact to the per-pixel definition: %s\n", exact ? "yes" : "NO");

  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto time_of = [&](const std::string& name) {
    for (const auto& [k, v] : reporter.times)
      if (k.starts_with(name)) return v;
    return 0.0;
  };
  const double ours = time_of("BM_Nv12Ours"), definition = time_of("BM_Nv12Definition");
  const double sws_full = time_of("BM_Nv12Swscale/1"), sws_default = time_of("BM_Nv12Swscale/0");
  if (ours > 0 && sws_full > 0 && sws_default > 0)
    std::printf("ours / libswscale = %.2f (full range, as ours), %.2f (libswscale defaults)   "
                "[ours %.3f ms, libswscale %.3f / %.3f ms, per-pixel definition %.3f ms]\n",
                ours / sws_full, ours / sws_default, ours, sws_full, sws_default, definition);
  const double rgba = time_of("BM_RgbaOurs"), rgba_sws = time_of("BM_RgbaSwscale");
  if (rgba > 0 && rgba_sws > 0)
    std::printf("BGRX -> RGBA: ours / libswscale = %.2f   [ours %.3f ms, libswscale %.3f ms]\n", rgba / rgba_sws, rgba,
                rgba_sws);
  for (const char* size : {"w:1280/h:720", "w:1920/h:1080", "w:2560/h:1440"}) {
    auto cpu_of = [&](int way) {
      const std::string name = std::string("BM_CaptureToNv12/way:") + std::to_string(way) + "/" + size;
      for (const auto& [k, v] : reporter.cpu)
        if (k.starts_with(name)) return v;
      return 0.0;
    };
    const double before = cpu_of(0), now = cpu_of(1), sws = cpu_of(2);
    if (before > 0 && now > 0 && sws > 0)
      std::printf("capture -> NV12 %s, CPU per frame: now %.3f ms, earlier path %.3f ms (now / earlier = %.2f); "
                  "reference libswscale BGR0 -> YUV420P %.3f ms (now / reference = %.2f)\n",
                  size, now, before, now / before, sws, now / sws);
  }
  return exact ? 0 : 1;
}
