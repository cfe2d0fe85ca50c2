// The JPEG frame path against ffmpeg's x11grab + mjpeg on the same 1920×1080 Xvfb screen, in
// frames per second of CPU time. Quality is matched by PSNR against the shown picture: ours at
// quality 85, ffmpeg at the -q:v whose PSNR comes closest. CPU time is the client's own (our
// process for our path, the ffmpeg process for ffmpeg); the X server's share is listed beside.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>

#include "bench_screen.h"
#include "capture/frame_handler.h"
#include "handler_harness.h"
#include "null_app.h"
#include "platform/x11/x_display.h"
#include "results_arg.h"

// The current environment goes to each spawned ffmpeg, so it also sees PATH for posix_spawnp.
extern char** environ;

namespace tessarin::bench {
namespace {

// kFrames is the number of timed frames per measurement, for our path and for ffmpeg alike.
constexpr int kWidth = 1920, kHeight = 1080, kFrames = 200;

// Counts CPU time of every thread in this process, the row pool included.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// utime + stime of another process, in seconds.
double cpu_seconds_of(pid_t pid) {
  // Fields are split on whitespace from the start of the file. Fields 14 and 15 are utime and
  // stime in clock ticks. The count relies on the command name in field 2 having no spaces.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  // Ticks become seconds: 250 ticks at 100 per second gives 2.5 s.
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double psnr_of_jpeg(std::span<const uint8_t> jpeg, const std::vector<uint8_t>& bgrx) {
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
  // The output pitch is kWidth, so rgb holds exactly kWidth×kHeight packed pixels. A decode
  // failure gives NaN, which never wins the closest-PSNR search.
  const int rc = tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), kWidth, 0, kHeight, TJPF_RGB, 0);
  tjDestroy(tj);
  if (rc != 0) return NAN;
  double se = 0;
  for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i)
    for (int c = 0; c < 3; ++c) {
      // Channel c of the decoded RGB is matched with byte 2−c of the B,G,R,X source: red (c=0)
      // with byte 2.
      const double d = double(rgb[i * 3 + c]) - bgrx[i * 4 + (2 - c)];
      se += d * d;
    }
  // PSNR is 10·log10(255²/MSE) over all three channels. An MSE of 6.5 gives 10·log10(10004), about
  // 40.0 dB.
  return 10 * std::log10(255.0 * 255.0 / (se / (double(kWidth) * kHeight * 3)));
}

struct Run {
  std::vector<uint8_t> stdout_bytes;
  double cpu_seconds = 0;
  int status = -1;
};

// Spawns args with stdout on a pipe, collects all output, then reaps the child with wait4 for its
// status and own CPU usage.
Run run(const std::vector<std::string>& args) {
  int out[2];
  Run r;
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child closes the read end so it holds only the write end, now duplicated onto fd 1.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write end. Otherwise read would never see EOF after the child exits.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return r;
  }
  uint8_t buf[65536];
  // Output is drained before waiting, so the child cannot block on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.stdout_bytes.insert(r.stdout_bytes.end(), buf, buf + n);
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  // A death by signal becomes −1, the same as the default for a failed pipe or spawn. Callers
  // treat any non-zero status as failure.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // These rusage figures are the child's user plus system time, not this process's, and not the X
  // server's.
  r.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return r;
}

std::vector<std::string> ffmpeg_args(const std::string& display, int qscale, int frames, bool to_null) {
  // Asks x11grab for 1000 frames/s so its frame pacing does not hold back the timed run. The
  // output is mjpeg at the given qscale in full-range 4:2:0.
  std::vector<std::string> a{"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0",
                             "-framerate", "1000", "-video_size", fmt::format("{}x{}", kWidth, kHeight),
                             "-i", display + "+0,0", "-frames:v", std::to_string(frames), "-c:v", "mjpeg",
                             "-q:v", std::to_string(qscale), "-pix_fmt", "yuvj420p"};
  // Timed runs throw frames away in the null muxer. PSNR runs stream the JPEG to stdout with
  // image2pipe.
  if (to_null) a.insert(a.end(), {"-f", "null", "-"});
  else a.insert(a.end(), {"-f", "image2pipe", "-"});
  return a;
}

struct Figures {
  double ours_fps_per_cpu, ffmpeg_fps_per_cpu, ours_psnr, ffmpeg_psnr;
  int qscale;
  double ours_server_cpu, ffmpeg_server_cpu;  // seconds of Xvfb CPU per frame
};

// Times our handler over the shared pixel buffer, then searches the ffmpeg qscale that matches its
// PSNR, then times ffmpeg at that qscale. The X server's CPU is sampled around each timing.
std::optional<Figures> compare(BenchScreen& screen, const std::vector<uint8_t>& picture, pid_t server) {
  screen.show(picture);
  Figures f{};

  auto display = XDisplay::open(screen.display().c_str());
  auto buffer = XServerPixelBuffer::create(display->get(), display->root(), MonitorRect{0, 0, kWidth, kHeight});
  if (!buffer) return std::nullopt;
  auto channel = std::make_shared<CopyingChannel>();
  LeapingClock clock;
  // Never set, so the handler is never told to stop.
  const std::atomic<bool> never_stopped{false};
  CaptureHandler handler(
      CaptureRequest{.options = {.fps = 60, .quality = 85}, .on_frame = channel, .events = std::make_shared<NullEvents>()},
      never_stopped, FrameHandlerDeps{&clock});
  BufferFrame frame(*buffer);
  NoControl control;
  // Ten untimed frames first let buffers and encoder state settle before timing.
  for (int i = 0; i < 10; ++i) (void)handler.handle_frame(frame, control);
  const double server_before = cpu_seconds_of(server);
  const double before = process_cpu_seconds();
  for (int i = 0; i < kFrames; ++i) (void)handler.handle_frame(frame, control);
  const double ours_cpu = process_cpu_seconds() - before;
  f.ours_server_cpu = (cpu_seconds_of(server) - server_before) / kFrames;
  // For example, 200 frames in 2.5 CPU seconds gives 80 frames per CPU second.
  f.ours_fps_per_cpu = kFrames / ours_cpu;
  // The PSNR is taken from the last message sent. All kFrames frames are the same picture.
  f.ours_psnr = psnr_of_jpeg(channel->last, picture);

  // The -q:v whose PSNR is closest to ours.
  double best_gap = INFINITY;
  // Each qscale from 1 to 10 gets a one-frame grab. Failed runs are skipped, and the closest PSNR
  // wins, with the lower qscale kept on a tie.
  for (int q = 1; q <= 10; ++q) {
    Run one = run(ffmpeg_args(screen.display(), q, 1, false));
    if (one.status != 0) continue;
    const double p = psnr_of_jpeg(one.stdout_bytes, picture);
    if (std::abs(p - f.ours_psnr) < best_gap) best_gap = std::abs(p - f.ours_psnr), f.qscale = q, f.ffmpeg_psnr = p;
  }
  // When every ffmpeg run failed, best_gap is still infinite. That case fails the comparison, and
  // main then suggests ffmpeg is missing.
  if (!std::isfinite(best_gap)) return std::nullopt;

  const double ffmpeg_server_before = cpu_seconds_of(server);
  Run timed = run(ffmpeg_args(screen.display(), f.qscale, kFrames, true));
  if (timed.status != 0) return std::nullopt;
  // This is the server's CPU during ffmpeg's run, per frame, to set beside ours.
  f.ffmpeg_server_cpu = (cpu_seconds_of(server) - ffmpeg_server_before) / kFrames;
  // Uses ffmpeg's own CPU from wait4, without the X server's share.
  f.ffmpeg_fps_per_cpu = kFrames / timed.cpu_seconds;
  return f;
}

}  // namespace
}  // namespace tessarin::bench

int main(int argc, char** argv) {
  using namespace tessarin::bench;
  const std::string results = results_path(argc, argv);
  BenchScreen screen(kWidth, kHeight);
  if (!screen.ok()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  std::string json = "{";
  for (auto [name, picture] : {std::pair{"ui", ui_like_picture(kWidth, kHeight)},
                               std::pair{"noisy", noise_picture(kWidth, kHeight)}}) {
    auto f = compare(screen, picture, screen.server_pid());
    if (!f) {
      std::fprintf(stderr, "%s: comparison failed (is ffmpeg installed?)\n", name);
      return 1;
    }
    // A ratio above 1 means our path gets more frames per CPU second than ffmpeg.
    const double ratio = f->ours_fps_per_cpu / f->ffmpeg_fps_per_cpu;
    std::fputs(fmt::format("{}: ours {:.1f} frames/CPU-s (PSNR {:.2f} dB), ffmpeg -q:v {} {:.1f} frames/CPU-s "
                           "(PSNR {:.2f} dB) -> {:.2f}x  (goal >= 1.5); X server CPU per frame: ours {:.2f} ms, "
                           "ffmpeg {:.2f} ms\n",
                           name, f->ours_fps_per_cpu, f->ours_psnr, f->qscale, f->ffmpeg_fps_per_cpu, f->ffmpeg_psnr,
                           ratio, f->ours_server_cpu * 1000, f->ffmpeg_server_cpu * 1000)
                   .c_str(),
               stdout);
    // A comma goes before every entry except the first, recognised by json still being just "{".
    json += fmt::format("{}\"{}\":{{\"ours_fps_per_cpu_s\":{:.2f},\"ffmpeg_fps_per_cpu_s\":{:.2f},\"ratio\":{:.3f},"
                        "\"ours_psnr\":{:.2f},\"ffmpeg_psnr\":{:.2f},\"ffmpeg_qscale\":{}}}",
                        json.size() > 1 ? "," : "", name, f->ours_fps_per_cpu, f->ffmpeg_fps_per_cpu, ratio,
                        f->ours_psnr, f->ffmpeg_psnr, f->qscale);
  }
  json += "}\n";
  // The JSON file is written only when a results path was given; the console line is printed
  // either way.
  if (!results.empty()) std::ofstream(results) << json;
  return 0;
}
