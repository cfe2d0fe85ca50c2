// A pointer move through the inject_control command, from the argument text to the pointer
// observed at its new place by another X client, against the bare XTestFakeMotionEvent + XSync
// that it stands on, observed the same way. Both run on one private Xvfb in one process, their
// repetitions interleaved at random so that drift hits both alike. Reports the median and p99 of
// each and their ratios.
//
//   bench_inject_move_latency [--display :N] [--json FILE] [google benchmark flags]
// Without --display it starts a private Xvfb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/captured_monitor.h"
#include "command_path.h"
#include "fakes/xvfb_server.h"
#include "platform/x11/xtest_headers.h"

namespace tessarin::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 800;

// Two places the pointer alternates between, as fractions and as the pixels they map to.
struct Place {
  double fx, fy;
  int px, py;
};
constexpr Place kPlaces[2] = {{0.25, 0.25, 320, 200}, {0.75, 0.75, 960, 600}};

std::string g_display;  // an X server to use instead of a private one

struct Env {
  std::unique_ptr<testing::XvfbServer> server;
  Display* bare = nullptr;      // the reference's connection
  Display* observer = nullptr;  // where the pointer is looked at
  testing::FakeApp app;
  std::string args[2];

  Env() {
    std::string display = g_display;
    if (display.empty()) {
      server = std::make_unique<testing::XvfbServer>(fmt::format("{}x{}x24", kWidth, kHeight));
      display = server->display();
    }
    setenv("DISPLAY", display.c_str(), 1);
    bare = XOpenDisplay(display.c_str());
    observer = XOpenDisplay(display.c_str());
    if (!bare || !observer) std::abort();
    for (int i = 0; i < 2; ++i)
      args[i] = inject_args(fmt::format(R"({{"type":"mouse-move","x":{},"y":{},"t":0}})", kPlaces[i].fx,
                                        kPlaces[i].fy));
  }
  ~Env() {
    XCloseDisplay(bare);
    XCloseDisplay(observer);
  }
};

// Made on first use, ended by main so that a private server goes with it.
std::unique_ptr<Env> g_env;
Env& env() {
  if (!g_env) g_env = std::make_unique<Env>();
  return *g_env;
}

std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> s;
  return s;
}

// Asks the server where the pointer is until it is at (x, y).
void observe(Display* d, int x, int y) {
  for (int tries = 0; tries < 100000; ++tries) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (rx == x && ry == y) return;
  }
  std::fprintf(stderr, "pointer never reached %d,%d\n", x, y);
  std::abort();
}

template <class Move>
void measure(benchmark::State& state, const char* name, Move move) {
  auto& out = samples()[name];
  int i = 0;
  for (auto _ : state) {
    const Place& p = kPlaces[i++ % 2];
    auto t0 = Clock::now();
    move(i % 2 == 1 ? 0 : 1, p);
    observe(env().observer, p.px, p.py);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    out.push_back(s);
  }
}

void BM_BareXTestMotion(benchmark::State& state) {
  Display* d = env().bare;
  measure(state, "bare", [d](int, const Place& p) {
    XTestFakeMotionEvent(d, DefaultScreen(d), p.px, p.py, CurrentTime);
    XSync(d, False);
  });
}

void BM_InjectControlMove(benchmark::State& state) {
  Env& e = env();
  CapturedMonitorRect::set(std::nullopt);
  measure(state, "inject_control", [&e](int which, const Place&) {
    if (auto error = run_inject(e.app, e.args[which]); !error.empty()) {
      std::fprintf(stderr, "inject_control failed: %s\n", error.c_str());
      std::abort();
    }
  });
}

BENCHMARK(BM_BareXTestMotion)->UseManualTime()->Iterations(2000)->Repetitions(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InjectControlMove)->UseManualTime()->Iterations(2000)->Repetitions(10)->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
  return v[i];
}

}  // namespace
}  // namespace tessarin::bench

int main(int argc, char** argv) {
  using namespace tessarin::bench;
  std::string json;
  std::vector<char*> args{argv[0]};
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json" && i + 1 < argc) json = argv[++i];
    else if (std::string(argv[i]) == "--display" && i + 1 < argc) g_display = argv[++i];
    else args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_env.reset();

  auto& s = samples();
  auto us = [](double sec) { return sec * 1e6; };
  std::string summary = fmt::format("{{\"samples\": {}", s["bare"].size());
  if (!s["bare"].empty())
    summary += fmt::format(", \"bare_median_us\": {:.1f}, \"bare_p99_us\": {:.1f}",
                           us(percentile(s["bare"], 0.5)), us(percentile(s["bare"], 0.99)));
  if (!s["inject_control"].empty()) {
    const double im = percentile(s["inject_control"], 0.5), i99 = percentile(s["inject_control"], 0.99);
    summary += fmt::format(", \"inject_median_us\": {:.1f}, \"inject_p99_us\": {:.1f}", us(im), us(i99));
    if (!s["bare"].empty())
      summary += fmt::format(", \"median_ratio\": {:.2f}, \"p99_ratio\": {:.2f}",
                             im / percentile(s["bare"], 0.5), i99 / percentile(s["bare"], 0.99));
  }
  summary += "}";
  std::printf("\nmove to pointer observed: inject_control / bare XTest+XSync\n%s\n", summary.c_str());
  if (!json.empty()) {
    std::filesystem::create_directories(std::filesystem::path(json).parent_path());
    std::ofstream(json) << summary << "\n";
  }
  return 0;
}
