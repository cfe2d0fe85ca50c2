// RGBA -> NV12 of a 1920 × 1080 frame: our conversion (vector path), its per-pixel definition,
// and libswscale's RGBA -> NV12 with the same matrix and range, measured in the same run. Before
// timing, the vector path's output is checked byte for byte against the definition. Also the
// step before it on the capture thread, the screen's B,G,R,X pixels to R,G,B,A, against
// libswscale's BGR0 -> RGBA.
#include <cstdio>
#include <cstring>
#include <map>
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
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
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
  return exact ? 0 : 1;
}
