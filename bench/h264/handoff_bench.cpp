// Hand-off to send at 1080p30 through the x264 transform (libx264 through libavcodec: ultrafast,
// zero latency, one thread): the frame handler's conversion to NV12 and store into the slot is
// timed against the worker's send of that frame's unit, for frames handed off at 30 per second, and the process's
// CPU time over the run is taken per frame. The reference is ffmpeg (libx264 too) encoding the
// same frames with `-preset ultrafast -tune zerolatency -threads 1` (RGBA in, NV12 to x264, same
// bitrate and keyframe spacing), run afterwards: its CPU time per frame (user + system, which
// includes reading the pipe and its start-up), set against ours. Its wall time per frame is
// printed too but is no latency: ffmpeg pipelines its frames.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "context/app.h"
#include "h264/event_sink.h"
#include "h264/h264_worker.h"
#include "h264/nv12.h"
#include "platform/media/media_runtime.h"
#include "platform/media/transform_registry.h"
#include "platform/media/x264_h264.h"
#include "screen_frames.h"

namespace {

using namespace std::chrono;
using namespace tessarin;

constexpr uint32_t kW = 1920, kH = 1080, kFps = 30;
constexpr int kDistinct = 30;   // distinct frames, handed off in a cycle
constexpr int kFrames = 300;    // 10 s at 30 fps

// The worker's events are not part of the measurement.
class QuietEvents final : public EventSink {
 public:
  Status emit(const std::string&, const Json&) override { return {}; }
};

// Notes the time of every send.
class TimingChannel final : public Channel {
 public:
  Status send(std::span<const uint8_t> bytes) override {
    const auto now = steady_clock::now();
    std::lock_guard lock(mutex_);
    times_.push_back(now);
    bytes_ += bytes.size();
    changed_.notify_all();
    return {};
  }
  // The time of send number `n` (from 0), waiting up to `limit` for it.
  std::optional<steady_clock::time_point> wait_for(size_t n, milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return times_.size() > n; })) return std::nullopt;
    return times_[n];
  }
  size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<steady_clock::time_point> times_;
  size_t bytes_ = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

struct FfmpegResult {
  double per_frame_ms = 0;
  double cpu_per_frame_ms = 0;
  bool ok = false;
};

FfmpegResult run_ffmpeg(const std::vector<std::vector<uint8_t>>& frames, uint32_t bitrate) {
  const std::string log = "/tmp/tessarin-h264-bench-ffmpeg.txt";
  const std::string cmd = fmt::format(
      "ffmpeg -hide_banner -nostats -benchmark -f rawvideo -pix_fmt rgba -s {}x{} -r {} -i pipe:0 "
      "-c:v libx264 -preset ultrafast -tune zerolatency -threads 1 -b:v {} -g {} -pix_fmt nv12 -f h264 -y /dev/null 2> {}",
      kW, kH, kFps, bitrate, 2 * kFps, log);
  FILE* pipe = popen(cmd.c_str(), "w");
  if (!pipe) return {};
  for (int i = 0; i < kFrames; ++i) {
    const auto& f = frames[i % kDistinct];
    if (std::fwrite(f.data(), 1, f.size(), pipe) != f.size()) break;
  }
  if (pclose(pipe) != 0) return {};
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  auto value = [&](const std::string& key) {
    auto at = s.find(key);
    return at == std::string::npos ? -1.0 : std::stod(s.substr(at + key.size()));
  };
  const double rtime = value("rtime="), utime = value("utime="), stime = value("stime=");
  if (rtime <= 0) return {};
  return {rtime * 1000 / kFrames, (utime + stime) * 1000 / kFrames, true};
}

}  // namespace

int main() {
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kDistinct; ++i) frames.push_back(bench::screen_frame(kW, kH, i));
  const uint32_t bitrate = h264_bitrate(0, kW, kH, kFps);

  auto registry = std::make_shared<media::TransformRegistry>();
  registry->add(media::x264_transform_entry());
  registry->let_software_stand_in_for_hardware(true);
  media::SystemMediaRuntime runtime(registry);
  QuietEvents events;
  auto channel = std::make_shared<TimingChannel>();

  // The encoder's [M1] lines are not part of the measurement's output.
  std::fflush(stderr);
  FILE* saved_stderr = fdopen(dup(fileno(stderr)), "w");
  (void)freopen("/dev/null", "w", stderr);

  auto process_cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
  };
  const double cpu_start = process_cpu_ms();
  auto pipeline = H264WorkerPipeline::start(events, channel, 0, kFps, {&runtime, &H264Clock::system()});
  std::vector<double> latencies;
  double first_ms = 0;
  int late = 0;
  const auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / kFps));
  const auto start = steady_clock::now() + milliseconds(100);
  for (int i = 0; i < kFrames; ++i) {
    std::this_thread::sleep_until(start + i * period);
    if (steady_clock::now() > start + i * period + milliseconds(2)) ++late;
    const auto handed = steady_clock::now();
    // What the frame handler does on the capture thread: the picture to NV12 in memory the
    // worker gave back; timed as part of the hand-off and counted in the CPU.
    std::vector<uint8_t> nv12 = pipeline->spare_memory();
    nv12.resize(nv12_size(kW, kH));
    rgba_to_nv12(frames[i % kDistinct], kW, kH, nv12);
    pipeline->store_latest(std::move(nv12), kW, kH);
    auto sent = channel->wait_for(static_cast<size_t>(i), seconds(5));
    if (!sent) {
      std::fprintf(saved_stderr, "no unit for frame %d\n", i);
      return 1;
    }
    const double ms = duration<double, std::milli>(*sent - handed).count();
    if (i == 0) first_ms = ms;  // includes creating the encoder
    else latencies.push_back(ms);
  }
  pipeline->stop();
  const double cpu_per_frame = (process_cpu_ms() - cpu_start) / kFrames;  // the copies made above included
  const size_t bytes = channel->bytes();
  std::fflush(stderr);
  dup2(fileno(saved_stderr), fileno(stderr));

  const double median = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
  const double interval = 1000.0 / kFps;
  std::printf("hand-off -> send, 1920x1080 @%u fps, x264 ultrafast/zerolatency, %u bit/s, %d frames:\n", kFps, bitrate,
              kFrames);
  std::printf("  median %.2f ms, p99 %.2f ms, max %.2f ms (first frame with encoder creation %.1f ms); "
              "%d hand-offs late; %.0f kbit/s sent\n",
              median, p99, percentile(latencies, 1.0), first_ms, late, bytes * 8.0 / (kFrames / double(kFps)) / 1000);
  std::printf("  frame interval %.2f ms: median at %.0f %%, p99 at %.0f %% of it\n", interval, 100 * median / interval,
              100 * p99 / interval);

  auto ff = run_ffmpeg(frames, bitrate);
  if (!ff.ok) {
    std::printf("ffmpeg reference failed (see /tmp/tessarin-h264-bench-ffmpeg.txt)\n");
    return 1;
  }
  std::printf("reference: ffmpeg libx264 -preset ultrafast -tune zerolatency -threads 1, same frames: %.2f ms CPU "
              "per frame (%.2f ms wall per frame, pipelined)\n",
              ff.cpu_per_frame_ms, ff.per_frame_ms);
  std::printf("ours: %.2f ms CPU per frame (NV12 on the handing thread, libx264 through libavcodec, one thread)\n", cpu_per_frame);
  std::printf("ratio CPU ours / ffmpeg = %.2f; hand-off latency median %.2f ms = %.2f x ffmpeg's CPU per frame "
              "(goal <= 1.2, and under %.1f ms)\n",
              cpu_per_frame / ff.cpu_per_frame_ms, median, median / ff.cpu_per_frame_ms, interval);
  return 0;
}
