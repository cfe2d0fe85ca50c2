// Capture session control over fake monitors and a fake capturer: what the commands answer, which
// events the pages get, and that the sessions' state is consistent after every way a session ends.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/dispatch.h"
#include "app/lib.h"
#include "app/tray.h"
#include "fakes/fake_app.h"
#include "fakes/fake_capture.h"
#include "fakes/log_capture.h"
#include "support/answer_recorder.h"
#include "support/capture_wait.h"
#include "support/thread_use.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeApp;
using testing::FakeFrame;
using testing::FakeMonitorSource;
using testing::FakeScreenCapturer;

DisplayMonitor monitor(uint64_t id, int32_t left, int32_t top, int32_t w, int32_t h,
                       std::optional<std::string> name = std::nullopt) {
  return DisplayMonitor{id, MonitorRect{left, top, w, h}, std::move(name), uint32_t(w), uint32_t(h)};
}

// An H.264 side whose worker has ended by itself (its send failed).
class EndedPipeline final : public H264Pipeline {
 public:
  explicit EndedPipeline(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  bool failed() const override { return false; }
  bool ended_without_failure() const override { return true; }
  void store_latest(std::vector<uint8_t>, uint32_t, uint32_t) override {}
  void stop() override { ++*stops_; }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
};

// Holds whoever emits "capture-stopped" on `sink` inside that emit until opened: the moment
// between a session's last event and its end, kept open for the test to look at. `at_emit` runs
// first, at the moment of the emit. The session must have ended before the gate goes.
class StoppedEmitGate {
 public:
  explicit StoppedEmitGate(testing::FakeEventSink& sink, std::function<void()> at_emit = {}) : sink_(sink) {
    sink_.on_emit([this, at_emit = std::move(at_emit)](const std::string& event) {
      if (event != "capture-stopped") return;
      if (at_emit) at_emit();
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    });
  }
  ~StoppedEmitGate() {
    open();
    sink_.on_emit({});
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  testing::FakeEventSink& sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

class CaptureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(capture_sessions().running());
    capture_sessions().clear_stop_request();
    // Listed order differs from the primary: the monitor at the origin comes second.
    monitors->set({monitor(11, -1280, 0, 1280, 1024), monitor(12, 0, 0, 1920, 1080, "DELL U2720Q"),
                   monitor(13, 1920, 0, 2560, 1440, "")});
    frame->fill(0, 128, 255);
    capturer->offer(frame);
    backend->monitors = monitors;
    backend->capturer = capturer;
    set_capture_backend(backend);
    channel = app.add_channel("main", Json("frames"));
  }

  void TearDown() override {
    capturer->release_starts();
    (void)stop_capture();
    EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
    set_capture_backend(nullptr);
  }

  // start_capture as the page calls it, with `extra` merged into {"onFrame": <channel>}.
  Result<Json> start(Json extra = Json::object()) {
    Json args{{"onFrame", "frames"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    auto [call, answer] = testing::make_call("start_capture", args);
    return start_capture(app.event_sink(), ArgReader(app, call));
  }
  size_t count(const char* event) const { return app.events_named(event).size(); }
  bool stopped() const { return count("capture-stopped") > 0 && !capture_sessions().running(); }

  FakeApp app;
  std::shared_ptr<testing::FakeChannel> channel;
  std::shared_ptr<FakeMonitorSource> monitors = std::make_shared<FakeMonitorSource>();
  std::shared_ptr<FakeScreenCapturer> capturer = std::make_shared<FakeScreenCapturer>();
  std::shared_ptr<FakeFrame> frame = std::make_shared<FakeFrame>(64, 48);
  std::shared_ptr<CaptureBackend> backend = std::make_shared<CaptureBackend>();
};

TEST_F(CaptureSessionTest, RunsUntilStoppedThenReportsStoppedOnce) {
  ASSERT_TRUE(start(Json{{"options", {{"fps", 60}}}}));
  EXPECT_EQ(capture_running(), Json(true));
  ASSERT_TRUE(eventually([&] { return channel->frames().size() >= 3; }));
  EXPECT_EQ(count("capture-first-frame"), 1u);

  auto stopped_result = stop_capture();
  ASSERT_TRUE(stopped_result) << stopped_result.error();
  EXPECT_EQ(*stopped_result, Json());
  EXPECT_TRUE(capture_sessions().stop_requested());
  ASSERT_TRUE(eventually([&] { return stopped(); }));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count("capture-stopped"), 1u);
  EXPECT_EQ(count("capture-error"), 0u);
  EXPECT_EQ(app.events_named("capture-stopped")[0].payload, Json());
  EXPECT_EQ(capture_running(), Json(false));
}

TEST_F(CaptureSessionTest, ASecondStartIsRefusedAndChangesNothing) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return capturer->starts() == 1 && !channel->frames().empty(); }));
  capture_sessions().clear_stop_request();
  auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "采集已经在运行中");
  EXPECT_TRUE(capture_sessions().running());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(capturer->starts(), 1);
}

// A stop answers once its session has ended: the session's last event is out, nothing runs, and
// a start made at once is accepted, round after round, on a moving and on a still screen.
TEST_F(CaptureSessionTest, AStartRightAfterAStopIsAcceptedRoundAfterRound) {
  for (const bool still : {false, true}) {
    SCOPED_TRACE(still ? "still screen" : "moving screen");
    if (still) capturer->offer_no_frames();
    const int starts_before = capturer->starts();
    ASSERT_TRUE(start());
    for (int round = 1; round <= 6; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(eventually([&] { return capturer->starts() == starts_before + round; }));
      const size_t stopped_before = count("capture-stopped");
      const auto stopped_result = stop_capture();
      ASSERT_EQ(stopped_result, Result<Json>(Json()));
      EXPECT_EQ(capture_running(), Json(false));
      EXPECT_EQ(count("capture-stopped"), stopped_before + 1);
      ASSERT_EQ(start(), Result<Json>(Json()));
    }
    ASSERT_EQ(stop_capture(), Result<Json>(Json()));
  }
  EXPECT_EQ(count("capture-error"), 0u);
}

// A session still runs while its "capture-stopped" goes out, and its stop answers only after
// that: a share started once the stop has answered never gets the event of the one before.
TEST_F(CaptureSessionTest, AStopAnswersOnlyOnceItsSessionsLastEventIsOut) {
  std::atomic<int> running_at_emit{-1};
  StoppedEmitGate gate(*app.event_sink(), [&] { running_at_emit = capture_sessions().running(); });
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !channel->frames().empty(); }));
  std::atomic<bool> answered{false};
  std::optional<Result<Json>> stopped_result;
  std::thread stopper([&] {
    stopped_result = stop_capture();
    answered = true;
  });
  const bool held = gate.wait_entered();
  const Json running_while_held = capture_running();
  const bool answered_while_held = answered.load();
  gate.open();
  stopper.join();
  ASSERT_TRUE(held) << "no capture-stopped";
  EXPECT_EQ(running_at_emit.load(), 1) << "the session no longer counted as running when its last event went out";
  EXPECT_EQ(running_while_held, Json(true));
  EXPECT_FALSE(answered_while_held) << "the stop answered before its session's last event was out";
  EXPECT_EQ(stopped_result, Result<Json>(Json()));
  EXPECT_EQ(capture_running(), Json(false));
  EXPECT_EQ(count("capture-stopped"), 1u);
}

// The end of a session wakes the stop that waits for it: the stop answers then, not when its
// 5-second bound runs out. The session's last event is held until the stop sleeps in its wait
// (its capture worker is gone, so the worker's join cannot be what it sleeps in); once the
// session thread has ended, the stop is under way and does not sleep again.
TEST_F(CaptureSessionTest, TheEndOfASessionWakesTheStopThatWaitsForIt) {
  StoppedEmitGate gate(*app.event_sink());
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !channel->frames().empty(); }));
  const auto session = testing::thread_named("capture-session");
  const auto worker = testing::thread_named("fake-capture");
  ASSERT_TRUE(session && worker);
  std::atomic<pid_t> stopper_tid{0};
  std::atomic<bool> answered{false};
  std::thread stopper([&] {
    stopper_tid = static_cast<pid_t>(::gettid());
    (void)stop_capture();
    answered = true;
  });
  const bool waiting = gate.wait_entered() && eventually([&] {
    const pid_t tid = stopper_tid.load();
    return tid != 0 && !testing::thread_alive(*worker) && testing::thread_asleep(tid);
  });
  gate.open();
  const bool ended = eventually([&] { return !testing::thread_alive(*session); });
  const bool woken = eventually([&] { return answered.load() || !testing::thread_asleep(stopper_tid.load()); }, 1s);
  stopper.join();
  EXPECT_TRUE(waiting) << "the stop never slept in its wait";
  EXPECT_TRUE(ended) << "the session thread did not end";
  EXPECT_TRUE(woken) << "the stop slept on after its session had ended";
  EXPECT_TRUE(answered.load());
}

TEST_F(CaptureSessionTest, MonitorIndexChoosesTheMonitor) {
  const struct {
    uint64_t index;
    uint64_t id;
  } cases[] = {{0, 12}, {1, 12}, {2, 12}, {3, 13}};
  int started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const size_t frames_before = channel->frames().size();
    ASSERT_TRUE(start(Json{{"options", {c.index}}}));
    ++started;
    ASSERT_TRUE(eventually([&] { return capturer->starts() == started && channel->frames().size() > frames_before; }));
    EXPECT_EQ(capturer->last_monitor()->id, c.id);
    auto rect = CapturedMonitorRect::get();
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, capturer->last_monitor()->rect);
    ASSERT_TRUE(stop_capture());
    ASSERT_TRUE(eventually([&] { return !capture_sessions().running(); }));
  }
}

TEST_F(CaptureSessionTest, AMissingMonitorIsACaptureErrorAndNeverAStop) {
  CapturedMonitorRect::set(MonitorRect{1, 2, 3, 4});
  const struct {
    std::function<void()> arrange;
    Json options;
    std::string text;
  } cases[] = {
      {[] {}, Json::array({5}), "找不到可用的显示器：Failed to find the specified monitor."},
      {[&] { monitors->set({monitor(21, 10, 10, 800, 600)}); }, Json(), "找不到可用的显示器：Failed to find the specified monitor."},
      {[&] { monitors->fail_with("cannot open X display \":99\""); }, Json::array({2}),
       "找不到可用的显示器：A Windows API call failed: cannot open X display \":99\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::LogCapture log;
    c.arrange();
    const size_t errors_before = count("capture-error");
    ASSERT_TRUE(start(Json{{"options", c.options}}));
    ASSERT_TRUE(eventually([&] { return count("capture-error") == errors_before + 1; }));
    EXPECT_EQ(app.events_named("capture-error").back().payload, Json(c.text));
    EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
    EXPECT_EQ(log.count("ERROR", "capture", c.text), 1u);
  }
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count("capture-stopped"), 0u);
  EXPECT_EQ(capturer->starts(), 0);
  EXPECT_EQ(CapturedMonitorRect::get(), (MonitorRect{1, 2, 3, 4}));
}

TEST_F(CaptureSessionTest, ACaptureThatCannotStartIsReportedAsAnAbnormalEnd) {
  capturer->fail_start("XShmAttach: BadAccess");
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return count("capture-error") == 1; }));
  EXPECT_EQ(app.events_named("capture-error")[0].payload, Json("采集异常结束：XShmAttach: BadAccess"));
  EXPECT_TRUE(eventually([] { return !capture_sessions().running(); }));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(count("capture-stopped"), 0u);
}

// A stop that arrives while the capture is still starting finds no session to halt; on a still
// screen no frame would ever see the request either, so the session thread honours it.
TEST_F(CaptureSessionTest, AStopDuringStartEndsTheSessionOnAStillScreen) {
  capturer->offer_no_frames();
  capturer->hold_starts();
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return capturer->starts() == 1; }));
  std::optional<Result<Json>> stopped_result;
  std::thread stopper([&] { stopped_result = stop_capture(); });
  std::this_thread::sleep_for(50ms);  // the stop waits for the start, whatever the timing
  EXPECT_TRUE(capture_sessions().running());
  capturer->release_starts();
  stopper.join();
  ASSERT_TRUE(stopped_result.has_value());
  EXPECT_EQ(*stopped_result, Result<Json>(Json()));
  EXPECT_TRUE(stopped());
  EXPECT_EQ(count("capture-stopped"), 1u);
}

// Nobody reads a session whose channel is gone; it ends by itself in JPEG and in H.264 mode.
TEST_F(CaptureSessionTest, ASessionWhoseChannelIsGoneEndsInEveryMode) {
  channel->close();
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return stopped(); }));

  auto stops = std::make_shared<std::atomic<int>>(0);
  backend->handler_deps.start_h264 = [stops](const CaptureRequest&) { return std::make_unique<EndedPipeline>(stops); };
  ASSERT_TRUE(start(Json{{"useHw", true}}));
  ASSERT_TRUE(eventually([&] { return count("capture-stopped") == 2 && !capture_sessions().running(); }));
  EXPECT_TRUE(eventually([&] { return stops->load() == 1; })) << "the worker is stopped when the handler goes";
}

// On a still screen no send finds out that the page went away; the session notices it anyway,
// so a new page can start sharing without waiting for the screen to change.
TEST_F(CaptureSessionTest, APageThatGoesAwayEndsTheSessionOnAStillScreen) {
  capturer->offer_no_frames();
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return capturer->starts() == 1; }));
  EXPECT_FALSE(eventually([&] { return stopped(); }, 300ms)) << "a watched still screen keeps its session";
  channel->close();
  ASSERT_TRUE(eventually([&] { return stopped(); }));
  EXPECT_EQ(count("capture-stopped"), 1u);
  EXPECT_EQ(count("capture-error"), 0u);
}

TEST_F(CaptureSessionTest, TheMonitorGoingAwayEndsTheSessionAndItsH264Worker) {
  auto stops = std::make_shared<std::atomic<int>>(0);
  class Running final : public H264Pipeline {
   public:
    explicit Running(std::shared_ptr<std::atomic<int>> s) : stops(std::move(s)) {}
    bool failed() const override { return false; }
    bool ended_without_failure() const override { return false; }
    void store_latest(std::vector<uint8_t>, uint32_t, uint32_t) override {}
    void stop() override { ++*stops; }
    std::shared_ptr<std::atomic<int>> stops;
  };
  backend->handler_deps.start_h264 = [stops](const CaptureRequest&) { return std::make_unique<Running>(stops); };
  ASSERT_TRUE(start(Json{{"useHw", true}}));
  ASSERT_TRUE(eventually([&] { return count("capture-first-frame") == 1; }));
  capturer->close_monitor();
  ASSERT_TRUE(eventually([&] { return stopped(); }));
  EXPECT_EQ(stops->load(), 1);
  EXPECT_EQ(count("capture-error"), 0u);
}

TEST_F(CaptureSessionTest, TheMainWindowsDestroyTaskStopsTheSession) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !channel->frames().empty(); }));
  stop_capture_on_destroy();
  EXPECT_TRUE(capture_sessions().stop_requested());
  ASSERT_TRUE(eventually([&] { return stopped(); }));
}

// The program's last steps (the tray's quit, an end signal) halt a running capture before the
// process ends: its worker is joined, so no frame is sent after them.
TEST_F(CaptureSessionTest, TheProgramsExitStopsTheSession) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually([&] { return !channel->frames().empty(); }));
  prepare_exit(app);
  EXPECT_TRUE(capture_sessions().stop_requested());
  EXPECT_FALSE(capture_sessions().slot().running());
  const size_t frames = channel->frames().size();
  ASSERT_TRUE(eventually([&] { return stopped(); }));
  EXPECT_EQ(channel->frames().size(), frames);
}

TEST_F(CaptureSessionTest, BadArgumentsStartNothing) {
  const Json cases[] = {
      Json{{"onFrame", "nope"}},
      Json{{"options", {{"fps", 30.5}}}},
      Json{{"options", {1, 2, 3, 4, 5, 6, 7}}},
      Json{{"useHw", "yes"}},
  };
  for (const Json& extra : cases) {
    SCOPED_TRACE(extra.dump());
    auto r = start(extra);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("命令 start_capture 的参数 ")) << r.error();
  }
  EXPECT_FALSE(capture_sessions().running());
  EXPECT_EQ(capturer->starts(), 0);
}

TEST_F(CaptureSessionTest, ListsMonitorsInOrderWithNamesSizesAndThePrimary) {
  auto list = list_monitors();
  ASSERT_TRUE(list) << list.error();
  const Json expected = Json::parse(R"([
    {"index":1,"name":"显示器 1","width":1280,"height":1024,"primary":false},
    {"index":2,"name":"DELL U2720Q","width":1920,"height":1080,"primary":true},
    {"index":3,"name":"","width":2560,"height":1440,"primary":false}])");
  EXPECT_EQ(*list, expected);

  monitors->fail_with("the X server has RandR 1.4, monitors need 1.5");
  auto failed = list_monitors();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "枚举显示器失败：A Windows API call failed: the X server has RandR 1.4, monitors need 1.5");
}

TEST_F(CaptureSessionTest, TheCommandsAreRoutedByTheDispatcher) {
  app.queue_spawned_tasks(true);
  auto [run, running] = testing::make_call("capture_running", Json::object());
  ASSERT_TRUE(dispatch_command(app, std::move(run)));
  EXPECT_EQ(running->result(), Json(false));

  auto [start_call, started] = testing::make_call("start_capture", Json{{"onFrame", "frames"}});
  ASSERT_TRUE(dispatch_command(app, std::move(start_call)));
  EXPECT_EQ(started->result(), Json());
  EXPECT_TRUE(capture_sessions().running());

  auto [stop_call, stopped_answer] = testing::make_call("stop_capture", Json::object());
  ASSERT_TRUE(dispatch_command(app, std::move(stop_call)));
  EXPECT_EQ(stopped_answer->answers(), 0) << "stop_capture runs as a task";
  app.run_spawned_tasks();
  EXPECT_EQ(stopped_answer->result(), Json());
  ASSERT_TRUE(eventually([&] { return stopped(); }));

  auto [list_call, listed] = testing::make_call("list_monitors", Json::object());
  ASSERT_TRUE(dispatch_command(app, std::move(list_call)));
  ASSERT_TRUE(listed->result());
  EXPECT_EQ(listed->result()->size(), 3u);
}

// stop_active_capture on handles put in place by hand: the worker's own error, a worker that
// has no queue yet, and a handle without a worker.
TEST(StopActiveCapture, ReportsTheWorkersErrorAndWaitsForItsQueue) {
  ASSERT_FALSE(capture_sessions().slot().take());
  EXPECT_TRUE(stop_active_capture()) << "no session: nothing to stop";

  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto failing = CaptureWorker::start("test-worker", [halt](CaptureWorker::Queue& queue) -> Status {
    queue.create();
    while (!queue.wait_for_quit(1ms)) {
    }
    return tessarin::fail("帧处理失败：JPEG 编码失败：boom");
  });
  (void)capture_sessions().slot().store(CaptureSessionHandle{halt, nullptr, std::move(failing)});
  auto r = stop_active_capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "停止采集失败：帧处理失败：JPEG 编码失败：boom");
  EXPECT_TRUE(halt->load());
  EXPECT_FALSE(capture_sessions().slot().take());

  // The queue appears only after the halt flag was seen: the quit must be posted again until it lands.
  auto halt2 = std::make_shared<std::atomic<bool>>(false);
  auto late = CaptureWorker::start("test-worker", [halt2](CaptureWorker::Queue& queue) -> Status {
    while (!halt2->load()) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    queue.create();
    while (!queue.wait_for_quit(1ms)) {
    }
    return {};
  });
  (void)capture_sessions().slot().store(CaptureSessionHandle{halt2, nullptr, std::move(late)});
  EXPECT_TRUE(stop_active_capture());

  (void)capture_sessions().slot().store(CaptureSessionHandle{std::make_shared<std::atomic<bool>>(false), nullptr, std::nullopt});
  auto none = stop_active_capture();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "停止采集失败：Thread handle is taken out of the struct");
}

}  // namespace
}  // namespace tessarin
