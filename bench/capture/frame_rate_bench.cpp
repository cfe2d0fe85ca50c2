// Delivered frame rate of a real capture session (start_capture on the X11 capturer) at the caps
// 30 and 60, on a 1920×1080 Xvfb screen with UI-like content and a moving block, JPEG quality 75
// at native size. Counts the frames the channel receives over 10 seconds after a second of
// warm-up; three sessions per cap, the median counts (the machine is shared, so single runs
// catch other programs' bursts).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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
  Status send(std::span<const uint8_t> bytes) override {
    copy_.assign(bytes.begin(), bytes.end());
    ++frames;
    return {};
  }
  std::atomic<int> frames{0};

 private:
  std::vector<uint8_t> copy_;
};

double delivered_fps(uint32_t cap) {
  NullApp app;
  auto channel = std::make_shared<CountingChannel>();
  app.bench_channel = channel;
  CommandCall call;
  call.name = "start_capture";
  call.args = Json{{"onFrame", "bench"}, {"options", {{"fps", cap}}}};
  if (auto started = start_capture(std::make_shared<NullEvents>(), ArgReader(app, call)); !started) {
    std::fprintf(stderr, "start_capture: %s\n", started.error().c_str());
    return 0;
  }
  std::this_thread::sleep_for(1s);
  const int before = channel->frames.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const int after = channel->frames.load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)stop_capture();
  while (capture_sessions().running()) std::this_thread::sleep_for(10ms);
  return (after - before) / seconds;
}

}  // namespace
}  // namespace tessarin::bench

int main(int argc, char** argv) {
  using namespace tessarin::bench;
  const std::string results = results_path(argc, argv);
  BenchScreen screen(1920, 1080);
  if (!screen.ok()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", screen.display().c_str(), 1);
  screen.show(ui_like_picture(1920, 1080));
  screen.start_animation();
  double load[1] = {0};
  getloadavg(load, 1);
  std::string json = "{";
  for (uint32_t cap : {30u, 60u}) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(delivered_fps(cap));
    std::sort(runs.begin(), runs.end());
    const double fps = runs[1];
    std::fputs(fmt::format("cap {}: {:.1f} frames/s delivered = {:.1f}% of the cap  (goal >= 95%; runs {:.1f} {:.1f} {:.1f})\n",
                           cap, fps, 100 * fps / cap, runs[0], runs[1], runs[2]).c_str(),
               stdout);
    json += fmt::format("{}\"cap{}\":{{\"fps\":{:.2f},\"percent_of_cap\":{:.1f}}}", json.size() > 1 ? "," : "", cap, fps,
                        100 * fps / cap);
  }
  screen.stop_animation();
  std::fputs(fmt::format("load average at start: {:.2f} on {} cores\n", load[0], std::thread::hardware_concurrency()).c_str(),
             stdout);
  json += fmt::format(",\"load_average\":{:.2f}}}\n", load[0]);
  if (!results.empty()) std::ofstream(results) << json;
  return 0;
}
