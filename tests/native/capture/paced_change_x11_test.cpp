// A change that the frame-rate cap holds back, on a real X server: the capturer offers the waiting
// frame again at every tick until the cap lets it through, instead of sleeping until its next
// duty (the monitor check, 200 ms at the latest). The cap runs on a clock the test moves, so it
// holds the change for as long as the test looks, and the capture worker's waits are read from
// the poll() it sleeps in.
#include <gtest/gtest.h>

#include "platform/x11/x11_headers.h"

#include "capture/capture.h"
#include "capture/frame_pacer.h"
#include "fakes/fake_app.h"
#include "fakes/manual_clock.h"
#include "fakes/xvfb_server.h"
#include "support/answer_recorder.h"
#include "support/capture_wait.h"
#include "support/jpeg_probe.h"
#include "support/thread_use.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class PacedChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testing::XvfbServer("640x480x24"); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server->running()) << "Xvfb did not start";
    painter = XOpenDisplay(server->display().c_str());
    ASSERT_NE(painter, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    window = XCreateWindow(painter, DefaultRootWindow(painter), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(painter, window);
    fill(0, 0, 640, 480, 0x5a5a5a);
    auto backend = std::make_shared<CaptureBackend>();
    backend->monitors = MonitorSource::create();
    // No still refresh in the way: only changes bring frames.
    backend->capturer = ScreenCapturer::create(std::chrono::hours(1));
    backend->handler_deps.clock = &cap_clock;
    set_capture_backend(std::move(backend));
    capture_sessions().clear_stop_request();
    channel = app.add_channel("main", Json("frames"));
  }
  void TearDown() override {
    (void)stop_capture();
    EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
    set_capture_backend(nullptr);
    if (painter) XCloseDisplay(painter);
  }

  // Fills a rectangle of the window and waits until the server has drawn it.
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(painter, window, 0, nullptr);
    XSetForeground(painter, gc, rgb);
    XFillRectangle(painter, window, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(painter, gc);
    XSync(painter, False);
  }
  size_t frame_count() const { return channel->frames().size(); }

  static inline testing::XvfbServer* server = nullptr;
  Display* painter = nullptr;
  Window window = 0;
  testing::ManualClock cap_clock;
  testing::FakeApp app;
  std::shared_ptr<testing::FakeChannel> channel;
};

TEST_F(PacedChangeTest, AChangeHeldBackByTheFrameRateIsOfferedAtEveryTickUntilItIsTaken) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "reads poll() from the x86-64 system call numbers";
#endif
  auto [call, answer] = testing::make_call("start_capture", Json{{"onFrame", "frames"}, {"options", Json::array({1, 0, 0, 30, 95})}});
  ASSERT_TRUE(start_capture(app.event_sink(), ArgReader(app, call)));
  ASSERT_TRUE(eventually([&] { return frame_count() == 1; }));
  const auto worker = testing::thread_named("capture-worker");
  ASSERT_TRUE(worker) << "no capture-worker thread";
  auto sleeps_long = [&] {
    const auto timeout = testing::poll_timeout_ms(*worker);
    return timeout && *timeout > 1;
  };
  ASSERT_TRUE(eventually(sleeps_long)) << "a still monitor's worker sleeps until its next duty";

  // The cap's clock stands: every offer of the change is turned away, unread.
  fill(100, 100, 50, 50, 0xffffff);
  int ticks_in_a_row = 0;
  const bool ticking = eventually([&] {
    const auto timeout = testing::poll_timeout_ms(*worker);
    if (!timeout) return false;
    ticks_in_a_row = *timeout <= 1 ? ticks_in_a_row + 1 : 0;
    return ticks_in_a_row >= 20;
  });
  EXPECT_TRUE(ticking) << "the change waits for a later duty, not the next tick";
  EXPECT_EQ(frame_count(), 1u) << "the cap let a frame through";

  cap_clock.advance(FramePacer::min_interval_for(30));
  ASSERT_TRUE(eventually([&] { return frame_count() == 2; }));
  auto jpeg = testing::decode_jpeg(channel->frames().back());
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(testing::near(jpeg->at(125, 125), 255, 255, 255, 16)) << "the frame shows the change";
  EXPECT_TRUE(eventually(sleeps_long)) << "once the change is taken, the worker sleeps again";
}

}  // namespace
}  // namespace tessarin
