/*
 * Tests the capture frame handler against scripted fakes: a manual clock drives the pacing,
 * FakeFrame counts pixel reads and reuses, FakeChannel collects JPEG frames and FakePipeline plays
 * the H.264 worker. Each fixture test builds a handler through make(), feeds frames with
 * handle_frame and then checks what reached the channel, the pipeline, the event sink and the
 * RecordingControl. Free-standing tests cover the pure helpers: pacing intervals, the timing
 * summary text, fit boxes and reduced sizes, and the BGRX byte-order conversions.
 */
#include "capture/frame_handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "fakes/fake_app.h"
#include "fakes/fake_capture.h"
#include "fakes/fake_event_sink.h"
#include "fakes/manual_clock.h"
#include "support/jpeg_probe.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::FakeEventSink;
using testing::FakeFrame;
using testing::ManualClock;
using testing::RecordingControl;

// The H.264 side of a handler, scripted by the test.
class FakePipeline final : public H264Pipeline {
 public:
  // One hand-off from store_latest: the NV12 bytes plus the picture's own size, which stays odd
  // when the NV12 bytes were padded to even sides.
  struct Stored {
    std::vector<uint8_t> nv12;
    uint32_t width, height;
  };
  // The three queries return the public flags below, so a test scripts the worker by flipping
  // failed_, ended_ or ready_ between handle_frame calls.
  bool failed() const override { return failed_; }
  bool ended_without_failure() const override { return ended_; }
  bool ready_for_frame() const override { return ready_; }
  // Keeps every frame handed over, not just the latest, so tests can count hand-offs and check
  // each frame's bytes.
  void store_latest(std::vector<uint8_t> nv12, uint32_t width, uint32_t height) override {
    stored.push_back({std::move(nv12), width, height});
  }
  // Counts through a shared pointer, so the count can still be read after the handler has
  // destroyed the pipeline.
  void stop() override { ++*stops; }
  // Fails when nothing was ever stored, since a worker with no previous frame has nothing to
  // repeat.
  bool repeat_last() override {
    if (stored.empty()) return false;
    ++repeats;
    return true;
  }
  // std::exchange leaves spare empty, so each buffer is handed out once and later frames get none
  // unless the test refills it.
  std::vector<uint8_t> spare_memory() override { return std::exchange(spare, {}); }

  bool failed_ = false;
  bool ended_ = false;
  bool ready_ = true;
  int repeats = 0;
  std::vector<Stored> stored;
  std::vector<uint8_t> spare;  // memory the worker is done with, for the next frame
  // Starts as a private counter; tests that check stops after the handler is released put in their
  // own.
  std::shared_ptr<int> stops = std::make_shared<int>(0);
};

// Holds the collaborators every handler from make() shares; clock, stop_requested and control are
// members so tests can change them between frames.
class FrameHandlerTest : public ::testing::Test {
 protected:
  // A starter given means the session asked for H.264.
  std::unique_ptr<CaptureHandler> make(CaptureRequest request, H264PipelineStarter h264 = {}) {
    // Giving a starter forces use_hw on, so every pipeline is started from a request that asks for
    // H.264; HandsFramesToTheH264WorkerUntilItFails checks the starter sees it.
    if (h264) request.use_hw = true;
    request.events = events;
    request.on_frame = channel;
    FrameHandlerDeps deps;
    deps.clock = &clock;
    deps.start_h264 = std::move(h264);
    return std::make_unique<CaptureHandler>(request, stop_requested, deps);
  }
  // Target sides of 0 mean no box; see FitBox.TargetsBecomeBoxes.
  CaptureRequest request(uint32_t fps = 25, uint8_t quality = 75, uint32_t tw = 0, uint32_t th = 0) {
    CaptureRequest r;
    r.options.fps = fps;
    r.options.quality = quality;
    r.options.target_width = tw;
    r.options.target_height = th;
    return r;
  }

  std::shared_ptr<FakeEventSink> events = std::make_shared<FakeEventSink>();
  // The handler looks at this on each frame; setting it makes the next frame halt the session.
  std::atomic<bool> stop_requested{false};
  // Moves only when a test advances it or, after step_every_read, on every read, so each pacing
  // decision is exact.
  ManualClock clock;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  // Counts halts in stops; a halt shows up here while handle_frame still returns success.
  RecordingControl control;
};

TEST(FramePacer, MinimumIntervalPerFrameRate) {
  // The interval is 1000 ms divided by the rate, truncated: 7 fps gives 142 ms. Rates 0 and 1 both
  // give 1000 ms, and the table shows no interval below 16 ms, so 1000 fps also gives 16.
  const std::pair<uint32_t, int> cases[] = {{0, 1000}, {1, 1000}, {7, 142}, {25, 40},
                                            {30, 33},  {60, 16},  {61, 16}, {1000, 16}};
  for (auto [fps, ms] : cases) {
    EXPECT_EQ(FramePacer::min_interval_for(fps).count(), ms) << "fps " << fps;
  }
}

// Each cap takes the first frame, drops one a millisecond short of the interval and takes one at
// the interval; nothing is read back for a dropped frame.
TEST_F(FrameHandlerTest, PacesBeforeReadingPixels) {
  for (uint32_t fps : {0u, 7u, 25u, 30u, 60u, 61u}) {
    SCOPED_TRACE(fps);
    auto handler = make(request(fps));
    const auto interval = FramePacer::min_interval_for(fps);
    FakeFrame frame(64, 48);
    // The channel is shared by every handler in the loop, so sends are counted from this snapshot.
    const size_t sent_before = channel->frames().size();

    ASSERT_TRUE(handler->handle_frame(frame, control));
    EXPECT_EQ(frame.reads(), 1);
    clock.advance(interval - 1ms);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    EXPECT_EQ(frame.reads(), 1) << "dropped frames are not read";
    clock.advance(1ms);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    EXPECT_EQ(frame.reads(), 2);
    EXPECT_EQ(channel->frames().size(), sent_before + 2);
    // Moves the shared clock far ahead before the next rate builds a fresh handler.
    clock.advance(1h);
  }
}

// A page that takes a frame every 100 ms while the screen changes every 10 ms and the capturer
// offers the unread frame every millisecond: no frame is read or encoded that the page does not
// take, the page never waits for one once it is ready, and what it gets is the newest picture.
TEST_F(FrameHandlerTest, APageThatTakesFramesSlowlyGetsOneFreshFramePerTake) {
  auto handler = make(request(30));
  // Sent frames stay held until take_all reports them taken, so between takes the handler sees a
  // channel that has not taken its frame.
  channel->hold(true);
  FakeFrame frame(64, 48);
  size_t taken = 0;
  uint8_t shade = 0;
  for (int ms = 0; ms < 3000; ++ms) {
    // The picture changes every 10 ms; shade is always the newest fill.
    if (ms % 10 == 0) frame.fill(++shade, 0, 0);
    // At ms 99, 199, ... 2999: thirty takes, each followed at the same instant by a frame that
    // must be encoded at once.
    if (ms % 100 == 99) {
      taken += channel->take_all();
      // The first frame after a take shows the picture of that moment.
      ASSERT_TRUE(handler->handle_frame(frame, control));
      auto frames = channel->frames();
      auto decoded = testing::decode_jpeg(frames.back());
      ASSERT_TRUE(decoded);
      // The fill from 9 ms earlier is the current shade, so an older picture would decode with a
      // smaller red value; 4 is the JPEG tolerance.
      EXPECT_TRUE(testing::near(decoded->at(5, 5), shade, 0, 0, 4)) << "at " << ms << " ms";
    } else {
      ASSERT_TRUE(handler->handle_frame(frame, control));
    }
    clock.advance(1ms);
  }
  taken += channel->take_all();
  const size_t encoded = channel->frames().size();
  EXPECT_EQ(taken, encoded);
  // 31 is the frame at ms 0 plus one for each of the thirty takes; the last is collected by the
  // take_all after the loop.
  EXPECT_EQ(encoded, 31u) << "the first frame, then one per take";
  EXPECT_EQ(static_cast<size_t>(frame.reads()), encoded) << "nothing captured that was not sent";
}

// A still screen's refresh is not captured again: the JPEG route sends its last JPEG as it was,
// the H.264 route asks the worker to repeat its last frame. A refresh before anything was made
// is captured as usual.
TEST_F(FrameHandlerTest, AStillScreensRefreshReusesTheLastPicture) {
  {
    auto handler = make(request(30));
    FakeFrame frame(32, 16);
    frame.fill(10, 200, 30);
    // Marks the refresh as unchanged; the first frame is still read because nothing has been made
    // yet.
    frame.set_unchanged(true);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    EXPECT_EQ(frame.reads(), 1) << "nothing to reuse yet";
    // One second passes any interval, so the frame is due.
    clock.advance(1s);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    EXPECT_EQ(frame.reads(), 1);
    EXPECT_EQ(frame.reuses(), 1);
    auto sent = channel->frames();
    ASSERT_EQ(sent.size(), 2u);
    // Reuse sends byte-identical JPEG data.
    EXPECT_EQ(sent[1], sent[0]);
    frame.set_unchanged(false);
    clock.advance(1s);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    EXPECT_EQ(frame.reads(), 2) << "a change is captured";
  }
  {
    auto pipeline = std::make_unique<FakePipeline>();
    FakePipeline* p = pipeline.get();
    // The starter hands the pipeline over once; p keeps a raw view for checks while the handler
    // owns it.
    auto handler = make(request(30), [&](const CaptureRequest&) { return std::move(pipeline); });
    FakeFrame frame(16, 16);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    frame.set_unchanged(true);
    clock.advance(1s);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    EXPECT_EQ(frame.reads(), 1);
    EXPECT_EQ(frame.reuses(), 1);
    // The worker repeats its stored frame, so stored stays at 1 and no new NV12 is made.
    EXPECT_EQ(p->repeats, 1);
    EXPECT_EQ(p->stored.size(), 1u);
  }
}

TEST_F(FrameHandlerTest, H264FramesWaitUntilTheWorkerCanTakeOne) {
  auto pipeline = std::make_unique<FakePipeline>();
  FakePipeline* p = pipeline.get();
  auto handler = make(request(30), [&](const CaptureRequest&) { return std::move(pipeline); });
  FakeFrame frame(16, 16);
  // Not ready from the first frame on: nothing is read while the worker cannot take a frame.
  p->ready_ = false;
  ASSERT_TRUE(handler->handle_frame(frame, control));
  // 34 ms is past the 33 ms interval of 30 fps, so only readiness holds the frame back.
  clock.advance(34ms);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(frame.reads(), 0);
  EXPECT_TRUE(p->stored.empty());
  p->ready_ = true;
  // Same instant as the skipped frame: waiting for the worker did not use up the pacing slot, so
  // this frame is read at once.
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(frame.reads(), 1);
  EXPECT_EQ(p->stored.size(), 1u);
}

TEST_F(FrameHandlerTest, AtThirtyFramesPerSecond32MsIsDroppedAnd33MsTaken) {
  auto handler = make(request(30));
  FakeFrame frame(32, 32);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  // At 30 fps the interval is 1000 / 30 truncated to 33 ms, so 32 ms is one short.
  clock.advance(32ms);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(channel->frames().size(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(channel->frames().size(), 2u);
}

TEST_F(FrameHandlerTest, AnEmptyFrameIsIgnoredWithoutMovingThePacing) {
  auto handler = make(request(30));
  // A width of 0 means no pixels; that frame is skipped without a read.
  FakeFrame empty(0, 1080), frame(16, 16);
  ASSERT_TRUE(handler->handle_frame(empty, control));
  EXPECT_EQ(empty.reads(), 0);
  ASSERT_TRUE(handler->handle_frame(frame, control));  // same instant: still due
  EXPECT_EQ(channel->frames().size(), 1u);
  // The one announcement comes from the 16×16 frame, not the empty one.
  EXPECT_TRUE(events->events_named("capture-first-frame").size() == 1);
}

TEST_F(FrameHandlerTest, AStopRequestHaltsWithoutTouchingTheFrame) {
  auto handler = make(request());
  FakeFrame frame(16, 16);
  // Set before the frame arrives: the handler halts through control and returns success, with no
  // read, send or event.
  stop_requested.store(true);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(control.stops, 1);
  EXPECT_EQ(frame.reads(), 0);
  EXPECT_TRUE(channel->frames().empty());
  EXPECT_TRUE(events->events().empty());
}

TEST_F(FrameHandlerTest, FirstFrameIsAnnouncedOnceWithItsSize) {
  auto handler = make(request(60));
  FakeFrame a(320, 200), b(640, 480);
  ASSERT_TRUE(handler->handle_frame(a, control));
  // 20 ms passes the 16 ms interval of 60 fps, so b is taken too, yet only a's size is announced.
  clock.advance(20ms);
  ASSERT_TRUE(handler->handle_frame(b, control));
  auto first = events->events_named("capture-first-frame");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].payload, Json("320x200"));
}

// Blocks of known colours survive the path: no red/blue swap, rows in place also when the
// capturer's rows are longer than their pixels.
TEST_F(FrameHandlerTest, ColoursAndRowsSurviveBothReadbackLayouts) {
  // 0 is the plain layout; the other pitch adds 64 bytes after each 200-pixel row, which must be
  // skipped.
  for (size_t pitch : {size_t{0}, size_t{200 * 4 + 64}}) {
    SCOPED_TRACE(pitch);
    // Quality 100 keeps full chroma (4:4:4 from 90 up), so block colours decode close to their
    // values.
    auto handler = make(request(25, 100));
    FakeFrame frame(200, 100, pitch);
    for (uint32_t y = 0; y < 100; ++y)
      for (uint32_t x = 0; x < 200; ++x) {
        // Top half red | green, bottom half blue | blue 200, so a red/blue swap or shifted rows
        // put a wrong colour under a probe.
        if (y < 50) frame.set(x, y, x < 100 ? 255 : 0, x < 100 ? 0 : 255, 0);
        else frame.set(x, y, 0, 0, x < 100 ? 255 : 200);
      }
    ASSERT_TRUE(handler->handle_frame(frame, control));
    auto jpeg = testing::decode_jpeg(channel->frames().back());
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 200);
    EXPECT_EQ(jpeg->height, 100);
    // Probes sit at quadrant centres, 25 pixels from any edge, away from blur at colour borders.
    EXPECT_TRUE(testing::near(jpeg->at(50, 25), 255, 0, 0));
    EXPECT_TRUE(testing::near(jpeg->at(150, 25), 0, 255, 0));
    EXPECT_TRUE(testing::near(jpeg->at(50, 75), 0, 0, 255));
    EXPECT_TRUE(testing::near(jpeg->at(150, 75), 0, 0, 200));
  }
}

TEST_F(FrameHandlerTest, QualityIsClampedAndChromaSubsampledBelowNinety) {
  const struct {
    uint8_t quality;
    int clamped;
    int subsampling;
  } cases[] = {{0, 1, TJSAMP_420}, {1, 1, TJSAMP_420}, {75, 75, TJSAMP_420}, {89, 89, TJSAMP_420},
               {90, 90, TJSAMP_444}, {100, 100, TJSAMP_444}, {255, 100, TJSAMP_444}};
  // Quality is clamped to 1..100, so 0 becomes 1 and 255 becomes 100; 90 and above give 4:4:4
  // chroma, lower values 4:2:0.
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.quality));
    auto handler = make(request(25, c.quality));
    // The clamped value is known before any frame is handled.
    EXPECT_EQ(handler->quality(), c.clamped);
    FakeFrame frame(64, 64);
    frame.fill(10, 200, 30);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    auto jpeg = testing::decode_jpeg(channel->frames().back());
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->subsampling, c.subsampling);
  }
}

TEST_F(FrameHandlerTest, FramesLargerThanTheBoxAreReducedToFitIt) {
  const struct {
    uint32_t tw, th, w, h;
    int out_w, out_h;
  } cases[] = {
      {1280, 720, 1920, 1080, 1280, 720},
      {1280, 720, 1920, 1200, 1152, 720},
      {100, 100, 2560, 1440, 160, 90},  // the box is raised to 160 × 120
      {100, 0, 2560, 1440, 2560, 1440},  // one side 0: no box
      {1920, 1080, 1280, 720, 1280, 720},
  };
  // Both sides shrink by the smaller ratio: 1920×1200 in 1280×720 uses 720 / 1200 = 0.6, giving
  // 1152×720. A frame already inside its box, or a box with a 0 side, keeps its size.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} in {}x{}", c.w, c.h, c.tw, c.th));
    auto handler = make(request(25, 90, c.tw, c.th));
    FakeFrame frame(c.w, c.h);
    frame.fill(255, 128, 0);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    auto jpeg = testing::decode_jpeg(channel->frames().back());
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, c.out_w);
    EXPECT_EQ(jpeg->height, c.out_h);
    // The centre probe checks the scaled picture keeps its colour.
    EXPECT_TRUE(testing::near(jpeg->at(jpeg->width / 2, jpeg->height / 2), 255, 128, 0));
  }
}

TEST_F(FrameHandlerTest, ShortPixelsAndFailedReadsAreErrors) {
  auto handler = make(request(60));
  FakeFrame shorter(10, 10);
  // 10×10 at 4 bytes a pixel needs 400 bytes; one short must fail with both counts in the message.
  shorter.truncate_to(399);
  auto r = handler->handle_frame(shorter, control);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "像素数据长度不足：期望至少 400 字节，实际 399 字节");

  // Moves past the 16 ms interval so the next frame is due whether or not the failed one counted.
  clock.advance(1s);
  FakeFrame broken(10, 10);
  // The read error text comes back as the handler's error unchanged.
  broken.fail_reads("XShmGetImage: BadMatch");
  auto e = handler->handle_frame(broken, control);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "XShmGetImage: BadMatch");
  EXPECT_TRUE(channel->frames().empty());
}

TEST_F(FrameHandlerTest, AFailedSendHaltsTheSessionAfterThatFrame) {
  auto handler = make(request());
  FakeFrame frame(16, 16);
  // The send then fails; the call still succeeds and the session halts through control.
  channel->close();
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(control.stops, 1);
}

TEST(FrameTimings, SummaryText) {
  const struct {
    StageTimes sums;
    uint32_t count;
    const char* text;
  } cases[] = {
      {{30, 60, 0, 150, 3}, 30,
       "30帧均值 | 抓屏拷贝 1.0ms | RGBA→RGB 2.0ms | 缩小 0.0ms | JPEG 5.0ms | 发送 0.1ms | 单帧合计 8.1ms → 理论上限 123.5fps"},
      {{0, 0, 0, 0, 0}, 30,
       "30帧均值 | 抓屏拷贝 0.0ms | RGBA→RGB 0.0ms | 缩小 0.0ms | JPEG 0.0ms | 发送 0.0ms | 单帧合计 0.0ms → 理论上限 0.0fps"},
      {{4.5, 1.5, 22.5, 13.5, 0.3}, 3,
       "3帧均值 | 抓屏拷贝 1.5ms | RGBA→RGB 0.5ms | 缩小 7.5ms | JPEG 4.5ms | 发送 0.1ms | 单帧合计 14.1ms → 理论上限 70.9fps"},
  };
  // Each field is a sum over count frames: 30 / 30 = 1.0 ms, 60 / 30 = 2.0, 150 / 30 = 5.0, 3 / 30
  // = 0.1, total 8.1 ms and 1000 / 8.1 = 123.5 fps. A zero total reports 0.0 fps instead of
  // dividing by zero.
  for (const auto& c : cases) {
    EXPECT_EQ(FrameTimings::summary(c.sums, c.count), c.text);
  }
  // 2'500'000'123 ns gives 2500.000123 ms, keeping the nanoseconds as a fraction.
  EXPECT_DOUBLE_EQ(to_milliseconds(std::chrono::nanoseconds(2'500'000'123)), 2500.000123);
}

// With every clock read one millisecond apart, each timed stage takes exactly 1 ms.
TEST_F(FrameHandlerTest, ReportsTimingsEveryThirtyJpegFrames) {
  auto handler = make(request(60));
  FakeFrame frame(32, 32);
  // Each clock read advances 1 ms, so every stage measures exactly 1 ms: five stages give 5.0 ms
  // and 1000 / 5 = 200 fps.
  clock.step_every_read(1ms);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 60; ++i) {
    // 16 ms is the 60 fps interval, so all 60 frames are taken: two groups of 30, two reports.
    clock.advance(16ms);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    // After 29 frames the first group of 30 is not complete, so no report yet.
    if (i == 28) {
      EXPECT_TRUE(events->events_named("capture-perf").empty());
    }
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string summary =
      "30帧均值 | 抓屏拷贝 1.0ms | RGBA→RGB 1.0ms | 缩小 1.0ms | JPEG 1.0ms | 发送 1.0ms | 单帧合计 5.0ms → 理论上限 200.0fps";
  auto perf = events->events_named("capture-perf");
  ASSERT_EQ(perf.size(), 2u);
  EXPECT_EQ(perf[0].payload, Json(summary));
  EXPECT_EQ(perf[1].payload, Json(summary));
  // Each report is also printed to stdout with a [PERF] prefix.
  EXPECT_EQ(out, "[PERF] " + summary + "\n[PERF] " + summary + "\n");
  EXPECT_EQ(channel->frames().size(), 60u);
}

TEST_F(FrameHandlerTest, AStandingClockReportsZero) {
  auto handler = make(request(25));
  FakeFrame frame(8, 8);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 30; ++i) {
    // 40 ms is exactly the 25 fps interval, so all 30 frames are taken and one report is made; the
    // clock stands still inside each frame, so every stage is 0 and the rate takes the 0.0 fps
    // case.
    clock.advance(40ms);
    ASSERT_TRUE(handler->handle_frame(frame, control));
  }
  (void)::testing::internal::GetCapturedStdout();
  auto perf = events->events_named("capture-perf");
  ASSERT_EQ(perf.size(), 1u);
  EXPECT_TRUE(perf[0].payload.get<std::string>().ends_with("单帧合计 0.0ms → 理论上限 0.0fps"));
}

// The H.264 branch point: frames go to the worker's slot as R,G,B,A until the worker fails, then
// A worker that ended with its channel while a frame waited in its slot (the capture overlaps
// the encode) is never ready again: the next frame halts the session instead of waiting.
TEST_F(FrameHandlerTest, AWorkerThatEndedWithAFrameInItsSlotHaltsTheSession) {
  // The starter runs inside make(), so pipeline is set before the first frame.
  FakePipeline* pipeline = nullptr;
  auto handler = make(request(60, 75), [&](const CaptureRequest&) {
    auto p = std::make_unique<FakePipeline>();
    pipeline = p.get();
    return p;
  });
  FakeFrame frame(4, 2);
  frame.fill(10, 20, 30);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  ASSERT_EQ(pipeline->stored.size(), 1u);
  pipeline->ready_ = false;  // the slot holds the frame the ended worker never took
  // Ended with its slot still full: the handler halts instead of waiting for a readiness that
  // never comes.
  pipeline->ended_ = true;
  clock.advance(16ms);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(control.stops, 1);
  // No second hand-off and no JPEG fallback.
  EXPECT_EQ(pipeline->stored.size(), 1u);
  EXPECT_TRUE(channel->frames().empty()) << "no JPEG: the page is gone, not the encoder";
}

// JPEG for good; a worker that ended on its own (its channel is gone) halts the session.
TEST_F(FrameHandlerTest, HandsFramesToTheH264WorkerUntilItFails) {
  FakePipeline* pipeline = nullptr;
  // Its own counter, so the stop can be checked after the handler destroys the pipeline.
  auto stops = std::make_shared<int>(0);
  auto handler = make(request(60, 75), [&](const CaptureRequest& r) {
    EXPECT_TRUE(r.use_hw);
    auto p = std::make_unique<FakePipeline>();
    p->stops = stops;
    pipeline = p.get();
    return p;
  });
  ASSERT_NE(pipeline, nullptr);
  EXPECT_TRUE(handler->h264_active());

  FakeFrame frame(4, 2);
  frame.fill(10, 20, 30);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  ASSERT_EQ(pipeline->stored.size(), 1u);
  EXPECT_EQ(pipeline->stored[0].width, 4u);
  EXPECT_EQ(pipeline->stored[0].height, 2u);
  // NV12 of the colour (R 10, G 20, B 30): luma 18 for all eight pixels, then U 134, V 122.
  EXPECT_EQ(pipeline->stored[0].nv12, (std::vector<uint8_t>{18, 18, 18, 18, 18, 18, 18, 18, 134, 122, 134, 122}));
  // A frame given to the worker is not also sent as JPEG, yet the first-frame event still fires.
  EXPECT_TRUE(channel->frames().empty());
  EXPECT_EQ(events->events_named("capture-first-frame").size(), 1u);

  // The failure is seen on the next frame: the handler drops H.264 and sends that same frame as
  // JPEG.
  pipeline->failed_ = true;
  clock.advance(16ms);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_FALSE(handler->h264_active());
  EXPECT_EQ(channel->frames().size(), 1u);
  // Clearing the flag does not bring H.264 back.
  pipeline->failed_ = false;
  clock.advance(16ms);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(pipeline->stored.size(), 1u) << "never back to H.264";
  EXPECT_EQ(channel->frames().size(), 2u);
  // Falling back to JPEG is not a halt.
  EXPECT_EQ(control.stops, 0);

  handler.reset();
  EXPECT_EQ(*stops, 1) << "releasing the handler stops the worker";
}

// The H.264 hand-off converts straight from the capturer's rows into memory for the worker: the
// padding after each row is never read as picture, an odd size is rounded up to even by repeating
// the last column and row, and memory the worker handed back is sized anew for each frame. Frames
// of 2 × 2 blocks of red, green, blue and white give NV12 values known beforehand.
TEST_F(FrameHandlerTest, TheH264HandOffConvertsPaddedRowsAndOddSizes) {
  struct Case {
    uint32_t w, h;
    size_t padding;  // bytes after each row
    size_t spare;    // bytes of the memory handed back by the worker
  };
  // Cases mix even and odd sizes, row padding, and spare memory larger (4096) or smaller (16) than
  // needed; 1×1 becomes a 2×2 NV12 frame.
  const Case cases[] = {{16, 8, 0, 0},  {16, 8, 24, 0},   {33, 17, 0, 0}, {33, 17, 12, 0},
                        {7, 5, 4, 4096}, {7, 5, 0, 16},   {35, 3, 20, 0}, {1, 1, 8, 0}};
  const struct {
    uint8_t r, g, b;
    uint8_t y, u, v;
  } palette[] = {{255, 0, 0, 76, 84, 255}, {0, 255, 0, 149, 43, 21}, {0, 0, 255, 29, 255, 107}, {255, 255, 255, 255, 128, 128}};
  // Colours change every 2 pixels each way, so every aligned 2×2 block is one colour and each
  // chroma pair equals that block's U and V however its four pixels are combined.
  auto colour = [](uint32_t x, uint32_t y) { return (x / 2 + y / 2) % 4; };
  FakePipeline* pipeline = nullptr;
  // One handler takes every case, so the frame size changes between frames.
  auto handler = make(request(60), [&](const CaptureRequest&) {
    auto p = std::make_unique<FakePipeline>();
    pipeline = p.get();
    return p;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}, {} bytes of padding, {} spare", c.w, c.h, c.padding, c.spare));
    FakeFrame frame(c.w, c.h, size_t{c.w} * 4 + c.padding);
    for (uint32_t y = 0; y < c.h; ++y) {
      for (uint32_t x = 0; x < c.w; ++x) {
        const auto& p = palette[colour(x, y)];
        frame.set(x, y, p.r, p.g, p.b);
      }
      // Magenta fills the padding; any padding read as picture would change a luma or chroma
      // value.
      for (uint32_t x = c.w; x < c.w + c.padding / 4; ++x) frame.set(x, y, 255, 0, 255);  // not picture
    }
    // Spare bytes are 0xEE, so anything left over from them in the result shows as a mismatch.
    pipeline->spare.assign(c.spare, 0xEE);
    clock.advance(1s);
    ASSERT_TRUE(handler->handle_frame(frame, control));
    ASSERT_FALSE(pipeline->stored.empty());
    const auto& got = pipeline->stored.back();
    EXPECT_EQ(got.width, c.w);
    EXPECT_EQ(got.height, c.h);
    // Odd sides are rounded up to even: 33×17 becomes 34×18.
    const uint32_t ew = c.w + c.w % 2, eh = c.h + c.h % 2;
    // NV12 holds ew × eh luma bytes plus half as many chroma bytes; 34×18 gives 612 + 306 = 918.
    std::vector<uint8_t> want(size_t{ew} * eh * 3 / 2);
    for (uint32_t j = 0; j < eh; ++j)
      for (uint32_t k = 0; k < ew; ++k) want[size_t{j} * ew + k] = palette[colour(std::min(k, c.w - 1), std::min(j, c.h - 1))].y;
    // Chroma rows start after the luma plane; row t holds U then V for each block b.
    for (uint32_t t = 0; t < eh / 2; ++t)
      for (uint32_t b = 0; b < ew / 2; ++b) {
        // At a padded edge the repeated column or row belongs to the same block, so colour(2b, 2t)
        // is still its colour.
        const auto& p = palette[colour(2 * b, 2 * t)];
        want[size_t{ew} * (eh + t) + 2 * b] = p.u;
        want[size_t{ew} * (eh + t) + 2 * b + 1] = p.v;
      }
    EXPECT_EQ(got.nv12, want);
  }
  EXPECT_EQ(pipeline->stored.size(), std::size(cases));
}

TEST_F(FrameHandlerTest, AnH264WorkerThatEndedOnItsOwnHaltsTheSession) {
  FakePipeline* pipeline = nullptr;
  auto handler = make(request(60), [&](const CaptureRequest&) {
    auto p = std::make_unique<FakePipeline>();
    pipeline = p.get();
    return p;
  });
  FakeFrame frame(4, 4);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(control.stops, 0);
  // Ended without failing: its channel is gone, so the next frame halts the session instead of
  // falling back to JPEG.
  pipeline->ended_ = true;
  clock.advance(16ms);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  EXPECT_EQ(control.stops, 1);
}

TEST_F(FrameHandlerTest, ClosingTheCaptureStopsTheH264WorkerOnce) {
  auto stops = std::make_shared<int>(0);
  auto handler = make(request(), [&](const CaptureRequest&) {
    auto p = std::make_unique<FakePipeline>();
    p->stops = stops;
    return p;
  });
  // Closing stops the worker; a second close and the destructor must not stop it again.
  handler->on_capture_closed();
  EXPECT_EQ(*stops, 1);
  handler->on_capture_closed();
  handler.reset();
  EXPECT_EQ(*stops, 1);
}

// Without an H.264 worker in the program, a session that asks for one sends JPEG frames.
TEST_F(FrameHandlerTest, WithoutAnH264WorkerUseHwSendsJpeg) {
  auto r = request();
  // use_hw without a starter: no pipeline can start, so frames go out as JPEG.
  r.use_hw = true;
  auto handler = make(r);
  EXPECT_FALSE(handler->h264_active());
  FakeFrame frame(8, 8);
  ASSERT_TRUE(handler->handle_frame(frame, control));
  ASSERT_EQ(channel->frames().size(), 1u);
  // 0xFF is the first byte of a JPEG start-of-image marker.
  EXPECT_EQ(channel->frames()[0][0], 0xff);
}

TEST(FitBox, TargetsBecomeBoxes) {
  const struct {
    uint32_t tw, th;
    FrameSize box;
  } cases[] = {{0, 0, {0, 0}},         {100, 0, {160, 0}},     {0, 100, {0, 120}},       {1, 1, {160, 120}},
               {100, 100, {160, 120}}, {160, 120, {160, 120}}, {161, 121, {161, 121}}, {1280, 720, {1280, 720}}};
  // A 0 side stays 0 (no limit there); a nonzero side is raised to at least 160 × 120: 100×100
  // becomes 160×120, 161×121 is kept.
  for (const auto& c : cases) {
    EXPECT_EQ(fit_box_from_target(c.tw, c.th), c.box) << c.tw << "x" << c.th;
  }
}

TEST(FitBox, ReducedSizes) {
  const struct {
    uint32_t w, h;
    FrameSize box;
    std::optional<FrameSize> out;
  } cases[] = {
      {1920, 1080, {1280, 720}, FrameSize{1280, 720}}, {1920, 1200, {1280, 720}, FrameSize{1152, 720}},
      {1366, 768, {1280, 720}, FrameSize{1280, 720}},  {1280, 720, {1920, 1080}, std::nullopt},
      {1280, 720, {1280, 720}, std::nullopt},          {7680, 100, {160, 120}, FrameSize{160, 2}},
      {2560, 1440, {160, 120}, FrameSize{160, 90}},    {7680, 100, {160, 0}, std::nullopt},
      {100000, 1, {160, 120}, FrameSize{160, 1}},      {1281, 720, {1280, 720}, FrameSize{1280, 719}},
  };
  // nullopt means no reduction: the frame fits, matches the box, or the box has a 0 side.
  // Otherwise the smaller ratio scales both sides; the expected sides match rounding to the
  // nearest pixel (768 × 1280 / 1366 ≈ 719.6 gives 720, 720 × 1280 / 1281 ≈ 719.4 gives 719) and
  // never drop below 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} in {}x{}", c.w, c.h, c.box.width, c.box.height));
    auto got = reduced_size(c.w, c.h, c.box);
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.out);
    }
  }
}

}  // namespace
}  // namespace tessarin

namespace tessarin {
namespace {

TEST(BgrxToRgba, SwapsRedAndBlueAndMakesTheFourthByteOpaqueForAnyCount) {
  // 15, 16 and 17 and the odd counts check both any bulk loop and its leftover pixels; 0 must
  // write nothing.
  for (size_t count : {0u, 1u, 3u, 4u, 5u, 15u, 16u, 17u, 1000u}) {
    std::vector<uint8_t> bgrx(count * 4);
    // i * 37 + 11 gives neighbouring bytes different values, so a swapped or shifted channel is
    // caught.
    for (size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = uint8_t(i * 37 + 11);
    // 16 extra bytes preset to 0xee guard the end of the output.
    std::vector<uint8_t> rgba(count * 4 + 16, 0xee);
    bgrx_to_rgba(bgrx.data(), count, rgba.data());
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(rgba[4 * i], bgrx[4 * i + 2]) << count << "/" << i;
      ASSERT_EQ(rgba[4 * i + 1], bgrx[4 * i + 1]);
      ASSERT_EQ(rgba[4 * i + 2], bgrx[4 * i]);
      ASSERT_EQ(rgba[4 * i + 3], 0xff);
    }
    EXPECT_EQ(rgba[count * 4], 0xee) << "nothing written past the end";
  }
}

TEST(BgrxToRgb, SwapsRedAndBlueAndDropsTheFourthByteForAnyCount) {
  for (size_t count : {0u, 1u, 15u, 16u, 17u, 33u, 1000u}) {
    std::vector<uint8_t> bgrx(count * 4);
    for (size_t i = 0; i < bgrx.size(); ++i) bgrx[i] = uint8_t(i * 37 + 11);
    // Same guard: output is 3 bytes a pixel plus 16 guard bytes.
    std::vector<uint8_t> rgb(count * 3 + 16, 0xee);
    bgrx_to_rgb(bgrx.data(), count, rgb.data());
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(rgb[3 * i], bgrx[4 * i + 2]) << count << "/" << i;
      ASSERT_EQ(rgb[3 * i + 1], bgrx[4 * i + 1]);
      ASSERT_EQ(rgb[3 * i + 2], bgrx[4 * i]);
    }
    EXPECT_EQ(rgb[count * 3], 0xee) << "nothing written past the end";
  }
}

}  // namespace
}  // namespace tessarin
