// CPU time of a capture session (start_capture on the X11 capturer) on a still 1920×1080 screen
// with UI-like content, fps cap 30, JPEG quality 75 at native size, over 10 seconds after a
// second of warm-up: the time of this process (capture worker, encoder, row pool) and of the X
// server (which copies the pixels out). The reference in the same run is the same session on a
// server without DAMAGE, where every tick counts as changed and the still screen is grabbed and
// encoded at the cap. Three sessions per server, the median counts.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_screen.h"
#include "capture/capture.h"
#include "null_app.h"
#include "results_arg.h"

namespace tessarin::bench {
namespace {

using namespace std::chrono_literals;

class CountingChannel final : public Channel {
 public:
  Status send(std::span<const uint8_t>) override {
    ++frames;
    return {};
  }
  std::atomic<int> frames{0};
};

double own_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// utime + stime of another process, from /proc/PID/stat.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

struct Usage {
  double own = 0, server = 0, fps = 0;  // CPU seconds per second of capture; frames per second
};

Usage still_session(const BenchScreen& screen) {
  setenv("DISPLAY", screen.display().c_str(), 1);
  NullApp app;
  auto channel = std::make_shared<CountingChannel>();
  app.bench_channel = channel;
  CommandCall call;
  call.name = "start_capture";
  call.args = Json{{"onFrame", "bench"}, {"options", {{"fps", 30}}}};
  if (auto started = start_capture(std::make_shared<NullEvents>(), ArgReader(app, call)); !started) {
    std::fprintf(stderr, "start_capture: %s\n", started.error().c_str());
    return {};
  }
  std::this_thread::sleep_for(1s);
  const int frames = channel->frames.load();
  const double own = own_cpu_seconds(), server = cpu_seconds_of(screen.server_pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  Usage usage;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  usage.own = (own_cpu_seconds() - own) / seconds;
  usage.server = (cpu_seconds_of(screen.server_pid()) - server) / seconds;
  usage.fps = (channel->frames.load() - frames) / seconds;
  (void)stop_capture();
  while (capture_sessions().running()) std::this_thread::sleep_for(10ms);
  return usage;
}

Usage median_of_three(const BenchScreen& screen) {
  std::vector<Usage> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(still_session(screen));
  std::sort(runs.begin(), runs.end(), [](const Usage& a, const Usage& b) { return a.own + a.server < b.own + b.server; });
  return runs[1];
}

}  // namespace
}  // namespace tessarin::bench

int main(int argc, char** argv) {
  using namespace tessarin::bench;
  const std::string results = results_path(argc, argv);
  BenchScreen tracked(1920, 1080);
  BenchScreen untracked(1920, 1080, {"-extension", "DAMAGE"});
  if (!tracked.ok() || !untracked.ok()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  tracked.show(ui_like_picture(1920, 1080));
  untracked.show(ui_like_picture(1920, 1080));
  double load[1] = {0};
  getloadavg(load, 1);
  const Usage with = median_of_three(tracked);
  const Usage without = median_of_three(untracked);
  auto line = [](const char* name, const Usage& u) {
    return fmt::format("{}: {:.1f} frames/s, CPU {:.2f}% program + {:.2f}% X server of one core\n", name, u.fps,
                       100 * u.own, 100 * u.server);
  };
  std::fputs(line("still screen, DAMAGE", with).c_str(), stdout);
  std::fputs(line("still screen, no DAMAGE (reference)", without).c_str(), stdout);
  const double ratio = (with.own + with.server) / std::max(without.own + without.server, 1e-9);
  std::fputs(fmt::format("CPU with DAMAGE / reference: {:.3f}\n", ratio).c_str(), stdout);
  std::fputs(fmt::format("load average at start: {:.2f} on {} cores\n", load[0], std::thread::hardware_concurrency()).c_str(),
             stdout);
  auto json_of = [](const Usage& u) {
    return fmt::format("{{\"fps\":{:.2f},\"program_cpu\":{:.4f},\"server_cpu\":{:.4f}}}", u.fps, u.own, u.server);
  };
  if (!results.empty())
    std::ofstream(results) << fmt::format("{{\"damage\":{},\"reference\":{},\"ratio\":{:.4f},\"load_average\":{:.2f}}}\n",
                                          json_of(with), json_of(without), ratio, load[0]);
  return 0;
}
