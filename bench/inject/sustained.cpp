// 1000 mixed control messages per second for 10 s through the inject_control command, paced on
// an absolute schedule, while a window on the same private Xvfb records every pointer, button
// and key event it receives. Passes when the window saw exactly the events the messages stand
// for, in order: none lost, none reordered.
//
//   bench_inject_sustained [--rate N] [--seconds S] [--json FILE]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_path.h"
#include "fakes/x_test_window.h"
#include "fakes/xvfb_server.h"
#include "platform/captured_monitor.h"

namespace tessarin::bench {
namespace {

using Clock = std::chrono::steady_clock;
// The Xvfb screen geometry. plan() divides pixel positions by these values to make the fractional
// coordinates it sends, so the server size and that mapping change together.
constexpr int kWidth = 1280, kHeight = 800;

// One X event reduced to its type and two integers. Fields a message does not use stay 0 on both
// the expected and the recorded side, so the defaulted == compares whole events.
struct Event {
  int type;
  int a, b;  // motion: x, y; button: button; key: keycode
  bool operator==(const Event&) const = default;
};

// Records the window's events on a thread (and X connection) of its own.
class Recorder {
 public:
  // The thread opens its own window, then fills keycodes_ and sets ready_ before the constructor
  // returns, so keycode() has data afterwards. thread_ is the last member declared, so the mutex,
  // condition variables and flags are built before the thread starts using them.
  explicit Recorder(const std::string& display) : thread_([this, display] { run(display); }) {
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  // stop_ is read only between calls to window.next(), so join() lasts until the current next()
  // returns.
  ~Recorder() {
    stop_ = true;
    thread_.join();
  }
  unsigned keycode(const char* keysym) const { return keycodes_.at(keysym); }
  // Waits until `count` events arrived or none came for 3 s.
  std::vector<Event> wait_for(size_t count) {
    // The predicate form of wait_for waits up to 3 s in total. A false result means count was not
    // reached, and the loop stops; the copy returned then holds fewer than count events.
    std::unique_lock lock(mutex_);
    while (events_.size() < count)
      if (!cv_.wait_for(lock, std::chrono::seconds(3), [&] { return events_.size() >= count; })) break;
    // A copy made under the lock, so main compares it without racing the recording thread.
    return events_;
  }

 private:
  void run(const std::string& display) {
    testing::XTestWindow window(display);
    // Keycodes are resolved before ready_ is set. plan() reads keycodes_ without the lock, relying
    // on the mutex handshake to publish them. keycode() throws for any name other than these six.
    for (const char* name : {"Shift_L", "a", "b", "c", "d", "e"})
      keycodes_[name] = XKeysymToKeycode(window.display(), XStringToKeysym(name));
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    while (!stop_) {
      auto e = window.next({MotionNotify, ButtonPress, ButtonRelease, KeyPress, KeyRelease});
      // An empty result only loops back so stop_ is checked again.
      if (!e) continue;
      Event ev{e->type, 0, 0};
      // Root coordinates are compared with the planned pixel positions, which assume the window
      // sees screen coordinates.
      if (e->type == MotionNotify) ev = {e->type, e->xmotion.x_root, e->xmotion.y_root};
      else if (e->type == ButtonPress || e->type == ButtonRelease) ev.a = int(e->xbutton.button);
      else ev.a = int(e->xkey.keycode);
      std::lock_guard lock(mutex_);
      events_.push_back(ev);
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_, ready_cv_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::map<std::string, unsigned> keycodes_;
  std::vector<Event> events_;
  std::thread thread_;
};

struct Message {
  std::string args;
  std::vector<Event> events;  // what the window must see for it
};

// Ten kinds of message in turn: moves, both buttons, a key with and without Shift, both wheels.
std::vector<Message> plan(size_t count, const Recorder& rec) {
  std::vector<Message> out;
  int last_x = -1, last_y = -1;
  const char* letters[] = {"a", "b", "c", "d", "e"};
  for (size_t i = 0; i < count; ++i) {
    // Each group of ten messages shares one letter and one Shift choice. For example, i=23 gives
    // cycle 2, letter "c", with Shift; i=37 gives cycle 3, letter "d", without Shift.
    const size_t cycle = i / 10;
    const char* letter = letters[cycle % 5];
    const bool shift = cycle % 2 == 0;
    const unsigned key = rec.keycode(letter), shift_key = rec.keycode("Shift_L");
    std::string msg;
    std::vector<Event> ev;
    switch (i % 10) {
      case 0:
      case 6: {
        // For example, i=6 gives x = 50 + 786 = 836 and y = 50 + 426 = 476. Positions always fall
        // within x 50..1229 and y 50..749.
        int x = 50 + int(i * 131 % 1180), y = 50 + int(i * 71 % 700);
        // Keeps two consecutive moves from targeting the same pixel.
        if (x == last_x && y == last_y) ++x;
        last_x = x, last_y = y;
        // Fractions of whole pixels map back onto exactly those pixels.
        msg = fmt::format(R"({{"type":"mouse-move","x":{},"y":{}}})", x / double(kWidth), y / double(kHeight));
        ev = {{MotionNotify, x, y}};
        break;
      }
      case 1: msg = R"({"type":"mouse-click","button":"left","action":"down"})"; ev = {{ButtonPress, 1, 0}}; break;
      case 2: msg = R"({"type":"mouse-click","button":"left","action":"up"})"; ev = {{ButtonRelease, 1, 0}}; break;
      case 3:
        // Subtracting 32 turns the ASCII lowercase letter into uppercase, so "c" gives "KeyC". fmt
        // writes the bool as true or false.
        msg = fmt::format(R"({{"type":"key-down","code":"Key{}","modifiers":{{"shift":{}}}}})",
                          char(letter[0] - 32), shift);
        if (shift) ev.push_back({KeyPress, int(shift_key), 0});
        ev.push_back({KeyPress, int(key), 0});
        break;
      case 4:
        // The key-up is in the same cycle as its key-down, so it shares the same shift value. The
        // expected Shift_L release comes before the letter's release.
        msg = fmt::format(R"({{"type":"key-up","code":"Key{}","modifiers":{{}}}})", char(letter[0] - 32));
        if (shift) ev.push_back({KeyRelease, int(shift_key), 0});
        ev.push_back({KeyRelease, int(key), 0});
        break;
      case 5: msg = R"({"type":"mouse-wheel","deltaY":100})"; ev = {{ButtonPress, 5, 0}, {ButtonRelease, 5, 0}}; break;
      case 7: msg = R"({"type":"mouse-click","button":"right","action":"down"})"; ev = {{ButtonPress, 3, 0}}; break;
      case 8: msg = R"({"type":"mouse-click","button":"right","action":"up"})"; ev = {{ButtonRelease, 3, 0}}; break;
      case 9: msg = R"({"type":"mouse-wheel","deltaX":-100})"; ev = {{ButtonPress, 6, 0}, {ButtonRelease, 6, 0}}; break;
    }
    out.push_back({inject_args(msg), std::move(ev)});
  }
  return out;
}

// v is taken by value and sorted. The index is floor(q·n) capped at n−1: for n=10000, q=0.99 gives
// 9900, and q=1.0 gives the maximum. An empty vector gives 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace
}  // namespace tessarin::bench

int main(int argc, char** argv) {
  using namespace tessarin::bench;
  double rate = 1000, seconds = 10;
  std::string json;
  // Options are read in pairs. An unknown key skips its value, and a trailing lone argument is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--rate") rate = std::atof(argv[i + 1]);
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (k == "--json") json = argv[i + 1];
  }

  tessarin::testing::XvfbServer server(fmt::format("{}x{}x24", kWidth, kHeight));
  setenv("DISPLAY", server.display().c_str(), 1);
  tessarin::CapturedMonitorRect::set(std::nullopt);
  // Built before plan(), which needs its keycodes.
  Recorder recorder(server.display());
  tessarin::testing::FakeApp app;
  // With the defaults this is 1000 × 10 = 10000 messages.
  const auto messages = plan(size_t(rate * seconds), recorder);
  std::vector<Event> expected;
  for (const auto& m : messages) expected.insert(expected.end(), m.events.begin(), m.events.end());

  std::vector<double> call_s, late_s;
  size_t failures = 0;
  const auto period = std::chrono::duration<double>(1.0 / rate);
  const auto start = Clock::now();
  for (size_t i = 0; i < messages.size(); ++i) {
    // Each deadline is measured from start, not from the previous send. A slow call therefore does
    // not push later deadlines back; the late messages simply go out back to back.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(period * double(i));
    std::this_thread::sleep_until(due);
    const auto t0 = Clock::now();
    late_s.push_back(std::chrono::duration<double>(t0 - due).count());
    if (!run_inject(app, messages[i].args).empty()) ++failures;
    call_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Waits only after the last send, up to 3 s for the full expected count.
  const auto received = recorder.wait_for(expected.size());

  long first_mismatch = -1;
  for (size_t i = 0; i < std::min(received.size(), expected.size()); ++i)
    if (!(received[i] == expected[i])) {
      first_mismatch = long(i);
      break;
    }
  // in_order also accepts extra events after a full match. exact and the exit code additionally
  // require equal counts.
  const bool in_order = first_mismatch < 0 && received.size() >= expected.size();
  // This is negative when more events arrived than expected. The summary clamps it to 0.
  const long lost = long(expected.size()) - long(received.size());
  std::string summary = fmt::format(
      "{{\"messages\": {}, \"failed_calls\": {}, \"seconds\": {:.3f}, \"rate_per_s\": {:.1f}, "
      "\"expected_events\": {}, \"received_events\": {}, \"lost\": {}, \"first_mismatch\": {}, "
      "\"exact\": {}, \"call_median_us\": {:.1f}, \"call_p99_us\": {:.1f}, \"late_p99_us\": {:.1f}, "
      "\"late_max_ms\": {:.2f}}}",
      messages.size(), failures, elapsed, double(messages.size()) / elapsed, expected.size(),
      received.size(), std::max(0L, lost), first_mismatch, in_order && received.size() == expected.size(),
      percentile(call_s, 0.5) * 1e6, percentile(call_s, 0.99) * 1e6, percentile(late_s, 0.99) * 1e6,
      percentile(late_s, 1.0) * 1e3);
  std::printf("%s\n", summary.c_str());
  if (!json.empty()) {
    std::filesystem::create_directories(std::filesystem::path(json).parent_path());
    std::ofstream(json) << summary << "\n";
  }
  // The exit code is 0 only if every call returned empty and the received events equal the
  // expected ones exactly.
  return failures == 0 && in_order && received.size() == expected.size() ? 0 : 1;
}
