// The JPEG frame path against its bare ingredients, on a 1920×1080 Xvfb screen:
//  - grab → RGB → JPEG → channel send (CaptureHandler over the MIT-SHM pixel buffer) against a
//    bare XShmGetImage + tjCompress2 of the same pixels, quality 85, on UI-like and noisy content;
//  - our Lanczos3 1920×1080 → 1280×720 against libswscale's Lanczos, with the error of each
//    against a double-precision Lanczos3.
// Prints the ratios measured in this run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <turbojpeg.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/x11/x11_headers.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>

#include "bench_screen.h"
#include "capture/frame_handler.h"
#include "capture/lanczos.h"
#include "handler_harness.h"
#include "null_app.h"
#include "platform/x11/x_display.h"
#include "results_arg.h"

namespace tessarin::bench {
namespace {

constexpr int kWidth = 1920, kHeight = 1080, kQuality = 85;
// Set by main before any benchmark runs. Every grab benchmark dereferences it.
BenchScreen* screen = nullptr;

// Both pictures are built once, on the first call. Content 0 selects the UI-like picture, and any
// other value selects noise.
const std::vector<uint8_t>& picture(int content) {
  static const auto ui = ui_like_picture(kWidth, kHeight);
  static const auto noise = noise_picture(kWidth, kHeight);
  return content == 0 ? ui : noise;
}

// ---- the reference: XShmGetImage into one shared image, tjCompress2 straight from it
void BM_BareGrabAndJpeg(benchmark::State& state) {
  screen->show(picture(int(state.range(0))));
  Display* d = XOpenDisplay(screen->display().c_str());
  const int s = DefaultScreen(d);
  XShmSegmentInfo info{};
  // The image is made with no data first; the segment sized from its bytes_per_line×height is
  // attached below.
  XImage* image = XShmCreateImage(d, DefaultVisual(d, s), DefaultDepth(d, s), ZPixmap, nullptr, &info, kWidth, kHeight);
  info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(d, &info);
  XSync(d, False);
  // The segment is marked for removal only after the server has attached, so it disappears at the
  // last detach, even if the process dies.
  shmctl(info.shmid, IPC_RMID, nullptr);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  for (auto _ : state) {
    // Each iteration is one full-screen grab and one compress. A pitch of 0 lets turbojpeg take
    // kWidth×4 as the row length, which assumes bytes_per_line has no padding.
    XShmGetImage(d, DefaultRootWindow(d), image, 0, 0, AllPlanes);
    tjCompress2(tj, reinterpret_cast<unsigned char*>(image->data), kWidth, 0, kHeight, TJPF_BGRX, &out, &size,
                TJSAMP_420, kQuality, 0);
    benchmark::DoNotOptimize(size);
  }
  // This is the size of the last frame compressed, set next to the frame path's jpeg_kB.
  state.counters["jpeg_kB"] = double(size) / 1024;
  tjFree(out);
  tjDestroy(tj);
  XShmDetach(d, &info);
  // Cleared so XDestroyImage does not free the shared memory. shmdt releases it after.
  image->data = nullptr;
  XDestroyImage(image);
  shmdt(info.shmaddr);
  XCloseDisplay(d);
}

// ---- the path as a session runs it
void BM_FramePath(benchmark::State& state) {
  screen->show(picture(int(state.range(0))));
  auto display = XDisplay::open(screen->display().c_str());
  auto buffer = XServerPixelBuffer::create(display->get(), display->root(), MonitorRect{0, 0, kWidth, kHeight});
  // Skips rather than measure a non-shared-memory path against the XShmGetImage reference.
  if (!buffer || !buffer->uses_shared_memory()) {
    state.SkipWithError("no MIT-SHM buffer");
    return;
  }
  auto channel = std::make_shared<CopyingChannel>();
  // Each clock read is a second later, so every frame is due under the 60 fps cap and no iteration
  // is skipped for pacing.
  LeapingClock clock;
  const CaptureRequest request{.options = {.fps = 60, .quality = kQuality},
                               .on_frame = channel,
                               .events = std::make_shared<NullEvents>()};
  const std::atomic<bool> never_stopped{false};
  FrameHandlerDeps deps;
  deps.clock = &clock;
  CaptureHandler handler(request, never_stopped, deps);
  BufferFrame frame(*buffer);
  NoControl control;
  for (auto _ : state) {
    // One iteration covers the whole path: read the buffer, convert, encode and send.
    auto r = handler.handle_frame(frame, control);
    benchmark::DoNotOptimize(r);
  }
  state.counters["jpeg_kB"] = double(channel->last.size()) / 1024;
}

// ---- Lanczos3 1920×1080 → 1280×720
std::vector<uint8_t> rgb_picture() {
  // Uses the UI-like picture, turned from B,G,R,X into packed RGB for both resizers.
  const auto& bgrx = picture(0);
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  bgrx_to_rgb(bgrx.data(), size_t(kWidth) * kHeight, rgb.data());
  return rgb;
}

void BM_LanczosOurs(benchmark::State& state) {
  const auto src = rgb_picture();
  std::vector<uint8_t> dst(1280 * 720 * 3);
  // The pool size comes from the threads argument, 1 or 4.
  RowPool pool(unsigned(state.range(0)));
  LanczosResizer resizer(pool);
  for (auto _ : state) {
    resizer.resize(src.data(), kWidth, kHeight, dst.data(), 1280, 720);
    benchmark::DoNotOptimize(dst.data());
  }
}

// Sets up RGB24 to RGB24 from 1920×1080 to 1280×720 with Lanczos and accurate rounding. Returns
// null if init fails.
SwsContext* lanczos_context(int threads) {
  SwsContext* ctx = sws_alloc_context();
  av_opt_set_int(ctx, "srcw", kWidth, 0);
  av_opt_set_int(ctx, "srch", kHeight, 0);
  av_opt_set_int(ctx, "src_format", AV_PIX_FMT_RGB24, 0);
  av_opt_set_int(ctx, "dstw", 1280, 0);
  av_opt_set_int(ctx, "dsth", 720, 0);
  av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_RGB24, 0);
  av_opt_set_int(ctx, "sws_flags", SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, 0);
  av_opt_set_int(ctx, "threads", threads, 0);
  if (sws_init_context(ctx, nullptr, nullptr) < 0) {
    sws_freeContext(ctx);
    return nullptr;
  }
  return ctx;
}

struct Frames {
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  explicit Frames(const std::vector<uint8_t>& rgb) {
    src->format = AV_PIX_FMT_RGB24, src->width = kWidth, src->height = kHeight;
    // src borrows rgb's memory, so rgb must outlive the Frames.
    src->data[0] = const_cast<uint8_t*>(rgb.data());
    src->linesize[0] = kWidth * 3;
    dst->format = AV_PIX_FMT_RGB24, dst->width = 1280, dst->height = 720;
    // dst owns its buffer, and its linesize may be padded past 1280×3. The PSNR check takes that
    // stride for this reason.
    av_frame_get_buffer(dst, 0);
  }
  ~Frames() {
    // Cleared before av_frame_free so freeing the frame leaves the borrowed RGB alone.
    src->data[0] = nullptr;
    av_frame_free(&src);
    av_frame_free(&dst);
  }
};

void BM_LanczosSwscale(benchmark::State& state) {
  const auto src = rgb_picture();
  SwsContext* ctx = lanczos_context(int(state.range(0)));
  Frames frames(src);
  for (auto _ : state) {
    sws_scale_frame(ctx, frames.dst, frames.src);
    benchmark::DoNotOptimize(frames.dst->data[0]);
  }
  sws_freeContext(ctx);
}

// Error of a 1280×720 result against Lanczos3 in double precision: PSNR in dB.
double psnr_against_reference(const std::vector<uint8_t>& src, const uint8_t* got, int got_stride) {
  // For output index i, scale is in/out, 1.5 for 1920→1280. fs widens the kernel when shrinking,
  // giving a support of 4.5 source pixels. For i=0 the center is 0.75 and x runs over 0..4, with t
  // = (x−0.25)/1.5. The taps are normalized to sum to 1, which also fixes edges where taps are cut
  // off.
  auto weights = [](int in, int out, int i, std::vector<std::pair<int, double>>& taps) {
    const double scale = double(in) / out, fs = std::max(scale, 1.0), support = 3 * fs, center = (i + 0.5) * scale;
    taps.clear();
    double total = 0;
    for (int x = std::max(0, int(std::floor(center - support + 0.5))); x < std::min(in, int(std::floor(center + support + 0.5))); ++x) {
      const double t = (x - center + 0.5) / fs;
      // Lanczos3 kernel: sinc(t)·sinc(t/3) for |t| below 3, 1 at t=0, 0 beyond.
      const double v = t == 0 ? 1 : std::abs(t) < 3 ? 3 * std::sin(std::numbers::pi * t) * std::sin(std::numbers::pi * t / 3) / (std::numbers::pi * std::numbers::pi * t * t) : 0;
      taps.emplace_back(x, v);
      total += v;
    }
    for (auto& t : taps) t.second /= total;
  };
  // The filter is separable. The vertical pass writes unrounded doubles into a 1920-wide, 720-high
  // buffer, and the horizontal pass works from that.
  std::vector<double> mid(size_t(kWidth) * 720 * 3);
  std::vector<std::pair<int, double>> taps;
  for (int y = 0; y < 720; ++y) {
    weights(kHeight, 720, y, taps);
    for (int x = 0; x < kWidth * 3; ++x) {
      double a = 0;
      // x walks interleaved bytes, so each channel is filtered on its own with the same taps.
      for (auto [sy, c] : taps) a += c * src[size_t(sy) * kWidth * 3 + x];
      mid[size_t(y) * kWidth * 3 + x] = a;
    }
  }
  double se = 0;
  for (int x = 0; x < 1280; ++x) {
    weights(kWidth, 1280, x, taps);
    for (int y = 0; y < 720; ++y)
      for (int ch = 0; ch < 3; ++ch) {
        double a = 0;
        for (auto [sx, c] : taps) a += c * mid[(size_t(y) * kWidth + sx) * 3 + ch];
        // Only the final value is clamped to 0..255, not rounded. It is compared with the byte at
        // got's stride.
        const double d = std::clamp(a, 0.0, 255.0) - got[size_t(y) * got_stride + x * 3 + ch];
        se += d * d;
      }
  }
  const double mse = se / (1280.0 * 720 * 3);
  // An exact match reports 99 dB instead of an infinite value.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Real time throughout: the frame path's row work runs on the row pool.
// The frame path spreads its rows over the row pool, the reference runs on one thread: they are
// compared in CPU time of the whole process (every thread), not in wall time.
BENCHMARK(BM_BareGrabAndJpeg)->Arg(0)->Arg(1)->ArgName("noise")->Unit(benchmark::kMillisecond)->MinTime(0.5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FramePath)->Arg(0)->Arg(1)->ArgName("noise")->Unit(benchmark::kMillisecond)->MinTime(0.5)->MeasureProcessCPUTime()->UseRealTime();
// The Lanczos pairs run the same thread count on both sides and compare wall time.
BENCHMARK(BM_LanczosOurs)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_LanczosSwscale)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();

// Keeps the median real and CPU time per iteration of every benchmark ("BM_FramePath/noise:0").
class Collector final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        real[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
        cpu[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedCPUTime();
      }
    // Still forwards the runs, so the console shows the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real;
  std::map<std::string, double> cpu;
};

}  // namespace
}  // namespace tessarin::bench

int main(int argc, char** argv) {
  using namespace tessarin::bench;
  const std::string results = results_path(argc, argv);
  // Repeated, interleaved runs and their medians: the machine is shared, so single runs drift.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7", mix = "--benchmark_enable_random_interleaving=true",
              only = "--benchmark_report_aggregates_only=true";
  // The flags go right after the program name. Initialize then takes out the flags it recognises
  // and updates count.
  args.insert(args.begin() + 1, {reps.data(), mix.data(), only.data()});
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  BenchScreen bench_screen(kWidth, kHeight);
  if (!bench_screen.ok()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  // Must be set before RunSpecifiedBenchmarks; the grab benchmarks use it unchecked.
  screen = &bench_screen;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // Gives NaN when either benchmark is missing from the results, for example filtered out or
  // skipped, or when the denominator is 0.
  auto ratio = [&](const std::map<std::string, double>& t, const std::string& a, const std::string& b) {
    return t.count(a) && t.count(b) && t.at(b) > 0 ? t.at(a) / t.at(b) : NAN;
  };
  // These are process CPU ratios of the frame path over the bare grab and compress; below 1 means
  // the frame path is cheaper.
  const double ui = ratio(collector.cpu, "BM_FramePath/noise:0", "BM_BareGrabAndJpeg/noise:0");
  const double noisy = ratio(collector.cpu, "BM_FramePath/noise:1", "BM_BareGrabAndJpeg/noise:1");
  const double ui_wall = ratio(collector.real, "BM_FramePath/noise:0", "BM_BareGrabAndJpeg/noise:0");
  // These are wall-time ratios of our Lanczos over swscale; below 1 means ours is faster.
  const double lanczos4 = ratio(collector.real, "BM_LanczosOurs/threads:4", "BM_LanczosSwscale/threads:4");
  const double lanczos1 = ratio(collector.real, "BM_LanczosOurs/threads:1", "BM_LanczosSwscale/threads:1");

  const auto src = rgb_picture();
  std::vector<uint8_t> ours(1280 * 720 * 3);
  // A separate resize outside any timing, used only for the accuracy check.
  tessarin::LanczosResizer().resize(src.data(), kWidth, kHeight, ours.data(), 1280, 720);
  SwsContext* ctx = lanczos_context(1);
  Frames frames(src);
  sws_scale_frame(ctx, frames.dst, frames.src);
  const double psnr_ours = psnr_against_reference(src, ours.data(), 1280 * 3);
  // swscale's result is read with its own linesize, which may differ from 1280×3.
  const double psnr_sws = psnr_against_reference(src, frames.dst->data[0], frames.dst->linesize[0]);
  sws_freeContext(ctx);

  const std::string report = fmt::format(
      "reference: one-thread XShmGetImage + tjCompress2 (libjpeg-turbo) of the same pixels; ours uses the row pool\n"
      "frame path / reference, process CPU time (1920x1080 q85): UI-like {:.3f}, noisy {:.3f}  (goal <= 1.15); "
      "wall time UI-like {:.3f} (not comparable: more threads)\n"
      "Lanczos3 ours / swscale 1920x1080->1280x720, same thread count, wall: 4 threads {:.3f}, 1 thread {:.3f}  (goal <= 1.0)\n"
      "Lanczos3 PSNR against double precision: ours {:.1f} dB, swscale {:.1f} dB\n",
      ui, noisy, ui_wall, lanczos4, lanczos1, psnr_ours, psnr_sws);
  std::fputs(report.c_str(), stdout);
  // The console report always prints; the JSON file is written only when a results path was given.
  if (!results.empty()) {
    std::ofstream(results) << fmt::format(
        "{{\"frame_path_over_bare_ui\":{:.4f},\"frame_path_over_bare_noisy\":{:.4f},"
        "\"lanczos_ours_over_swscale_4t\":{:.4f},\"lanczos_ours_over_swscale_1t\":{:.4f},"
        "\"lanczos_psnr_ours\":{:.2f},\"lanczos_psnr_swscale\":{:.2f}}}\n",
        ui, noisy, lanczos4, lanczos1, psnr_ours, psnr_sws);
  }
  return 0;
}
