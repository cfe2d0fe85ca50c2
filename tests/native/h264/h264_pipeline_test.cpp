// The H.264 worker on its own thread, as a capture session runs it: real x264 units through the
// frame handler to the page's channel, decoded back to the captured picture; the fallback to
// JPEG without any encoder; a closed page ending the session; and the probe
// behind detect_h264_encoder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture/frame_handler.h"
#include "fakes/fake_app.h"
#include "fakes/fake_capture.h"
#include "fakes/fake_event_sink.h"
#include "fakes/fake_media.h"
#include "fakes/log_capture.h"
#include "fakes/manual_clock.h"
#include "fakes/virtual_clock.h"
#include "h264/annexb.h"
#include "h264/h264_probe.h"
#include "h264/h264_worker.h"
#include "platform/media/transform_registry.h"
#include "platform/media/vaapi_h264.h"
#include "platform/media/x264_h264.h"
#include "support/h264_decode.h"
#include "support/thread_use.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using ::tessarin::testing::FakeChannel;
using ::tessarin::testing::FakeEventSink;
using ::tessarin::testing::FakeFrame;
using ::tessarin::testing::ManualClock;
using ::tessarin::testing::RecordingControl;

std::shared_ptr<media::TransformRegistry> x264_standing_in() {
  auto r = std::make_shared<media::TransformRegistry>();
  r->add(media::x264_transform_entry());
  r->let_software_stand_in_for_hardware(true);
  return r;
}

// Waits (in real time) until `done` holds; false after 20 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A frame of the test picture as the capturer delivers it: B, G, R, X, with `padding` bytes of
// noise after each row.
std::shared_ptr<FakeFrame> captured(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, size_t padding = 0) {
  auto f = std::make_shared<FakeFrame>(w, h, size_t{w} * 4 + padding);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &rgba[(size_t{y} * w + x) * 4];
      f->set(x, y, p[0], p[1], p[2]);
    }
    for (uint32_t x = w; x < w + padding / 4; ++x) f->set(x, y, 255, 0, 255);
  }
  return f;
}

class H264PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();  // the encoder's [M1] lines
  }
  void TearDown() override { ::testing::internal::GetCapturedStderr(); }

  std::unique_ptr<CaptureHandler> handler(media::MediaRuntime& runtime, uint32_t fps = 30) {
    CaptureRequest request{.options = {.fps = fps}, .use_hw = true, .on_frame = channel, .events = events};
    FrameHandlerDeps deps;
    deps.clock = &capture_clock;
    deps.start_h264 = [&runtime](const CaptureRequest& r) -> std::unique_ptr<H264Pipeline> {
      return H264WorkerPipeline::start(*r.events, r.on_frame, r.options.bitrate, r.options.fps,
                                       {&runtime, &H264Clock::system()});
    };
    return std::make_unique<CaptureHandler>(request, stop_requested, deps);
  }


  std::shared_ptr<FakeEventSink> events = std::make_shared<FakeEventSink>();
  std::atomic<bool> stop_requested{false};
  ManualClock capture_clock;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  RecordingControl control;
};

TEST_F(H264PipelineTest, CapturedFramesReachThePageAsDecodableH264) {
  media::SystemMediaRuntime runtime(x264_standing_in());
  const uint32_t w = 320, h = 240;
  auto session = handler(runtime);
  ASSERT_TRUE(session->h264_active());

  std::vector<std::vector<uint8_t>> pictures;
  testing::H264TestDecoder decoder;
  for (uint32_t i = 0; i < 3; ++i) {
    pictures.push_back(testing::test_picture(w, h, i * 4));
    auto frame = captured(pictures.back(), w, h);
    capture_clock.advance(34ms);
    ASSERT_TRUE(session->handle_frame(*frame, control));
    ASSERT_TRUE(eventually([&] { return channel->frames().size() > i; })) << "unit " << i;
  }
  session.reset();  // stops and joins the worker

  auto messages = channel->frames();
  ASSERT_EQ(messages.size(), 3u);
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "message " << i);
    const auto& m = messages[i];
    ASSERT_GT(m.size(), 5u);
    EXPECT_EQ(m[0], 0x01);
    std::span<const uint8_t> unit(m.data() + 1, m.size() - 1);
    EXPECT_EQ((std::vector<uint8_t>(unit.begin(), unit.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
    if (i == 0) {
      EXPECT_TRUE(contains_nal_type(unit, 7)) << "SPS";
      EXPECT_TRUE(contains_nal_type(unit, 8)) << "PPS";
      EXPECT_TRUE(contains_nal_type(unit, 5)) << "IDR";
    }
    auto decoded = decoder.decode(unit);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].range, AVCOL_RANGE_JPEG);
    EXPECT_LT(testing::mean_abs_rgb_error(pictures[i], decoded[0].rgba, w, h, w, decoded[0].width), 4.0);
  }
  EXPECT_EQ(events->event_names(), (std::vector<std::string>{"capture-first-frame", "capture-m1", "capture-h264-ready"}));
  EXPECT_EQ(events->events()[1].payload, "[M1] H.264 硬件编码器已创建（独立 MTA 线程）320x240 @30fps, 目标 2000000bps");
  EXPECT_EQ(control.stops, 0);
  EXPECT_EQ(runtime.counts().started.load(), runtime.counts().shut_down.load());
}

// Captures whose rows are longer than their pixels, or whose size is odd, reach the page as their
// picture: the handler converts the capturer's rows into NV12 of the even size, which x264 encodes.
TEST_F(H264PipelineTest, PaddedAndOddSizedCapturesReachThePageAsTheirPicture) {
  media::SystemMediaRuntime runtime(x264_standing_in());
  const struct {
    uint32_t w, h;
    size_t padding;
  } cases[] = {{320, 240, 64}, {321, 181, 0}, {321, 181, 12}, {99, 57, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << ", " << c.padding << " bytes of padding");
    const size_t before = channel->frames().size();
    auto session = handler(runtime);
    const auto picture = testing::test_picture(c.w, c.h);
    auto frame = captured(picture, c.w, c.h, c.padding);
    capture_clock.advance(34ms);
    ASSERT_TRUE(session->handle_frame(*frame, control));
    ASSERT_TRUE(eventually([&] { return channel->frames().size() > before; }));
    session.reset();
    const auto messages = channel->frames();
    testing::H264TestDecoder decoder;
    auto decoded = decoder.decode(std::span<const uint8_t>(messages[before]).subspan(1));
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, static_cast<int>(even_up(c.w)));
    EXPECT_EQ(decoded[0].height, static_cast<int>(even_up(c.h)));
    EXPECT_LT(testing::mean_abs_rgb_error(picture, decoded[0].rgba, c.w, c.h, c.w, decoded[0].width), 4.0);
  }
  EXPECT_TRUE(events->events_named("capture-h264-failed").empty());
}

TEST_F(H264PipelineTest, WithoutAnyEncoderTheSessionContinuesInJpeg) {
  media::SystemMediaRuntime no_encoder(std::make_shared<media::TransformRegistry>());
  auto session = handler(no_encoder);
  FakeFrame frame(64, 48);
  frame.fill(200, 100, 50);
  ASSERT_TRUE(session->handle_frame(frame, control));
  ASSERT_TRUE(eventually([&] { return !events->events_named("capture-h264-failed").empty(); }));
  capture_clock.advance(34ms);
  ASSERT_TRUE(session->handle_frame(frame, control));
  EXPECT_FALSE(session->h264_active());
  auto messages = channel->frames();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0][0], 0xFF) << "a JPEG";
  EXPECT_EQ(events->events()[2].payload,
            "[M1] 硬件 H.264 编码器创建失败，降级软件 JPEG：激活硬件 H.264 编码器失败：未找到硬件 H.264 编码器");
}

// A page that takes what the channel holds every 100 ms while the capturer offers a changing
// screen every millisecond: the worker encodes no faster than the page takes (one unit per take,
// not a pile of them), and no frame is captured that is not encoded.
TEST_F(H264PipelineTest, APageThatTakesUnitsSlowlyGetsNoMoreEncodedThanItTakes) {
  media::SystemMediaRuntime runtime(x264_standing_in());
  channel->hold(true);
  auto session = handler(runtime);
  FakeFrame frame(160, 120);
  size_t taken = 0;  // takes that found units
  for (int i = 0; i < 1500; ++i) {
    if (i % 10 == 0) frame.fill(static_cast<uint8_t>(i / 10), 80, 160);
    if (i % 100 == 99 && channel->take_all() > 0) ++taken;
    capture_clock.advance(34ms);  // always due: only the consumer holds frames back
    ASSERT_TRUE(session->handle_frame(frame, control));
    std::this_thread::sleep_for(1ms);
  }
  session.reset();  // joins the worker
  if (channel->take_all() > 0) ++taken;
  const size_t encoded = channel->frames().size();
  ASSERT_GE(taken, 10u);
  EXPECT_LE(static_cast<double>(encoded), 1.1 * static_cast<double>(taken) + 1.0) << "taken " << taken;
  EXPECT_LE(static_cast<size_t>(frame.reads()), encoded + 1) << "captured without being encoded";
  EXPECT_TRUE(events->events_named("capture-h264-failed").empty());
}

TEST_F(H264PipelineTest, AClosedPageEndsTheSession) {
  media::SystemMediaRuntime runtime(x264_standing_in());
  channel->close();
  auto session = handler(runtime);
  auto frame = captured(testing::test_picture(64, 48), 64, 48);
  ASSERT_TRUE(session->handle_frame(*frame, control));
  // The worker's send fails; the handler's next frame learns it and halts the session.
  for (int i = 0; i < 2000 && control.stops == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    capture_clock.advance(34ms);
    ASSERT_TRUE(session->handle_frame(*frame, control));
  }
  EXPECT_EQ(control.stops, 1);
  EXPECT_TRUE(session->h264_active()) << "not a fallback: no JPEG follows";
  EXPECT_EQ(events->event_names(), (std::vector<std::string>{"capture-first-frame", "capture-m1", "capture-h264-ready"}));
}

// Once its unit is sent the worker blocks until the next frame, a repeat or a stop: an idle
// worker neither wakes (polling every millisecond would wake it a thousand times a second) nor
// runs, and a frame stored later is encoded at once.
TEST_F(H264PipelineTest, AnIdleWorkerSleepsUntilWorkComes) {
  media::SystemMediaRuntime runtime(x264_standing_in());
  auto p = H264WorkerPipeline::start(*events, channel, 0, 30, {&runtime, &H264Clock::system()});
  ASSERT_TRUE(p);
  p->store_latest(testing::test_picture_nv12(64, 48), 64, 48);
  ASSERT_TRUE(eventually([&] { return channel->frames().size() == 1; }));
  const auto worker = testing::thread_named("h264-worker");
  ASSERT_TRUE(worker) << "no h264-worker thread";
  const testing::ThreadUse before = testing::thread_use(*worker);
  ASSERT_GE(before.sleeps, 0);
  ASSERT_GE(before.cpu_seconds, 0);
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const testing::ThreadUse after = testing::thread_use(*worker);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  EXPECT_LT(after.sleeps - before.sleeps, 20) << "wake-ups in " << wall * 1000 << " ms";
  // A waiting loop that never sleeps runs most of a core. The bound leaves room for what a loaded
  // virtual machine charges a thread for a few short wake-ups (time the host takes from the vCPU
  // while the thread runs counts as the thread's): up to 76 ms in one second was seen here.
  EXPECT_LT((after.cpu_seconds - before.cpu_seconds) / wall, 0.25)
      << (after.cpu_seconds - before.cpu_seconds) * 1000 << " ms of CPU in " << wall * 1000 << " ms";
  ASSERT_TRUE(p->repeat_last());
  ASSERT_TRUE(eventually([&] { return channel->frames().size() == 2; }));
  p->store_latest(testing::test_picture_nv12(64, 48, 9), 64, 48);
  ASSERT_TRUE(eventually([&] { return channel->frames().size() == 3; }));
  const auto stop_start = std::chrono::steady_clock::now();
  p->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 200ms) << "a stop wakes the worker";
}

// Steady time whose idle wait has no bound of its own: an idle worker goes on only when something
// wakes it, so work that is handed over without a notice is never done (the system clock would
// do it once the 250 ms bound ran out). Counts the waits that found no notice pending.
class WakeOnlyClock final : public H264Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  void sleep_until_woken(WorkerWakeup& wakeup, std::chrono::nanoseconds) override {
    if (wakeup.wait(std::chrono::nanoseconds::zero())) return;
    {
      std::lock_guard lock(mutex_);
      ++idle_waits_;
    }
    changed_.notify_all();
    (void)wakeup.wait(std::chrono::hours(24));
  }
  // Waits until the worker has begun its n-th wait with nothing to do.
  bool wait_idle(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return idle_waits_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int idle_waits_ = 0;
};

// A frame stored, and a still screen's repeat asked for, wake an idle worker: each is handed over
// while the worker waits with nothing to do, and is encoded without any bound running out.
TEST_F(H264PipelineTest, AFrameAndARepeatWakeTheIdleWorker) {
  WakeOnlyClock clock;
  testing::FakeMediaRuntime runtime(clock);
  auto p = H264WorkerPipeline::start(*events, channel, 0, 30, {&runtime, &clock});
  ASSERT_TRUE(p);
  ASSERT_TRUE(clock.wait_idle(1));
  bool repeated = false, stored_again = false;
  p->store_latest(testing::test_picture_nv12(64, 48, 1), 64, 48);
  const bool stored = eventually([&] { return channel->frames().size() == 1; });
  if (stored && clock.wait_idle(2) && p->repeat_last()) repeated = eventually([&] { return channel->frames().size() == 2; });
  if (repeated && clock.wait_idle(3)) {
    p->store_latest(testing::test_picture_nv12(64, 48, 2), 64, 48);
    stored_again = eventually([&] { return channel->frames().size() == 3; });
  }
  p->stop();  // wakes the worker too
  EXPECT_TRUE(stored) << "the stored frame did not wake the worker";
  EXPECT_TRUE(repeated) << "the repeat did not wake the worker";
  EXPECT_TRUE(stored_again) << "the next frame did not wake the worker";
  ASSERT_EQ(runtime.inputs().size(), channel->frames().size());
  if (repeated) {
    EXPECT_EQ(runtime.inputs()[1].bytes, runtime.inputs()[0].bytes) << "the repeat is the frame before";
  }
}

// The capture of the next frame overlaps the encode of the one before: while the worker encodes,
// an empty slot takes the next frame, a full one takes none (nothing captured is dropped), the
// units leave in the order of the frames, and a stop while a frame waits in the slot ends the
// worker after the encode in hand.
class GatedEncode {
 public:
  // Unit n (from 1) waits until n is let through.
  std::vector<uint8_t> unit(uint64_t n) {
    std::unique_lock lock(mutex_);
    entered_ = std::max(entered_, n);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ >= n; });
    return testing::fake_unit(n);
  }
  void open(uint64_t n) {
    std::lock_guard lock(mutex_);
    open_ = n;
    changed_.notify_all();
  }
  bool wait_entered(uint64_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t entered_ = 0, open_ = 0;
};

TEST_F(H264PipelineTest, TheNextCaptureOverlapsAnEncodeAndUnitsKeepTheirOrder) {
  GatedEncode gate;
  testing::FakeTransformScript script;
  script.unit = [&](uint64_t n) { return gate.unit(n); };
  testing::FakeMediaRuntime runtime(H264Clock::system(), script);
  auto p = H264WorkerPipeline::start(*events, channel, 0, 30, {&runtime, &H264Clock::system()});
  ASSERT_TRUE(p);
  const auto a = testing::test_picture_nv12(64, 48, 1), b = testing::test_picture_nv12(64, 48, 2),
             c = testing::test_picture_nv12(64, 48, 3);
  ASSERT_TRUE(p->ready_for_frame());
  p->store_latest(a, 64, 48);
  ASSERT_TRUE(gate.wait_entered(1)) << "the worker encodes a";
  EXPECT_TRUE(p->ready_for_frame()) << "a capture may overlap the encode of a";
  p->store_latest(b, 64, 48);
  EXPECT_FALSE(p->ready_for_frame()) << "b waits in the slot: no further capture";
  gate.open(1);
  ASSERT_TRUE(gate.wait_entered(2)) << "b is taken once a is done";
  EXPECT_TRUE(eventually([&] { return p->ready_for_frame(); }));
  p->store_latest(c, 64, 48);
  gate.open(3);
  ASSERT_TRUE(eventually([&] { return channel->frames().size() == 3; }));
  p->stop();
  auto inputs = runtime.inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].bytes, a);
  EXPECT_EQ(inputs[1].bytes, b);
  EXPECT_EQ(inputs[2].bytes, c);
  const auto frames = channel->frames();
  for (uint64_t n = 1; n <= 3; ++n) {
    std::vector<uint8_t> want = {0x01};
    const auto unit = testing::fake_unit(n);
    want.insert(want.end(), unit.begin(), unit.end());
    EXPECT_EQ(frames[n - 1], want) << "unit " << n << " in its place";
  }
}

TEST_F(H264PipelineTest, AStopWhileAFrameWaitsBehindAnEncodeEndsAfterThatEncode) {
  GatedEncode gate;
  testing::FakeTransformScript script;
  script.unit = [&](uint64_t n) { return gate.unit(n); };
  testing::FakeMediaRuntime runtime(H264Clock::system(), script);
  auto p = H264WorkerPipeline::start(*events, channel, 0, 30, {&runtime, &H264Clock::system()});
  ASSERT_TRUE(p);
  p->store_latest(testing::test_picture_nv12(64, 48, 1), 64, 48);
  ASSERT_TRUE(gate.wait_entered(1));
  p->store_latest(testing::test_picture_nv12(64, 48, 2), 64, 48);
  std::atomic<pid_t> stopper_tid{0};
  std::thread stopper([&] {
    stopper_tid = static_cast<pid_t>(::gettid());
    p->stop();
  });
  // The stop sets its flag before anything it may wait on, so once the stopping thread sleeps the
  // stop is under way (it cannot finish before the gate opens).
  ASSERT_TRUE(eventually([&] {
    const pid_t tid = stopper_tid.load();
    return tid != 0 && testing::thread_asleep(tid);
  }));
  gate.open(100);
  stopper.join();
  EXPECT_EQ(runtime.inputs().size(), 1u) << "the waiting frame is not encoded after the stop";
  EXPECT_EQ(channel->frames().size(), 1u);
  EXPECT_EQ(runtime.started(), runtime.shut_down()) << "the encoder is released";
  EXPECT_EQ(runtime.live_objects(), 0);
}

TEST_F(H264PipelineTest, StopJoinsAnIdleWorkerAndMayBeRepeated) {
  media::SystemMediaRuntime runtime(x264_standing_in());
  auto p = H264WorkerPipeline::start(*events, channel, 0, 30, {&runtime, &H264Clock::system()});
  ASSERT_TRUE(p);
  p->stop();
  p->stop();
  EXPECT_FALSE(p->failed());
  EXPECT_FALSE(p->ended_without_failure());
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(runtime.counts().started.load(), 0);
}

TEST(H264Probe, AnswersWhetherAHardwareEncoderIsListedWithoutActivatingIt) {
  media::SystemMediaRuntime with_x264(x264_standing_in());
  EXPECT_TRUE(detect_h264_encoder(with_x264));
  EXPECT_EQ(with_x264.counts().started.load(), with_x264.counts().shut_down.load());
  EXPECT_EQ(with_x264.counts().com_initialized.load(), with_x264.counts().com_uninitialized.load());

  media::SystemMediaRuntime empty(std::make_shared<media::TransformRegistry>());
  EXPECT_FALSE(detect_h264_encoder(empty));

  testing::VirtualClock clock;
  testing::FakeMediaRuntime fake(clock);
  EXPECT_TRUE(detect_h264_encoder(fake));
  EXPECT_EQ(fake.transforms_created(), 0) << "enumerated only";
  EXPECT_EQ(fake.live_objects(), 0);
  EXPECT_EQ(fake.started(), fake.shut_down());
  EXPECT_EQ(fake.com_initialized(), fake.com_uninitialized());
}

TEST(H264Probe, FailuresAnswerFalse) {
  struct Case {
    const char* key;
    std::string line;
  };
  const Case cases[] = {
      {"startup", "[M1] 探测线程 MFStartup 失败（HRESULT(0x80004005)），判定无硬件编码器"},
      {"enum_transforms", ""},
      {"com_initialize", ""},  // the probe goes on without the apartment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::VirtualClock clock;
    testing::FakeTransformScript script;
    script.failures[c.key] = {media::hr::Fail, "boom"};
    testing::FakeMediaRuntime fake(clock, script);
    ::testing::internal::CaptureStderr();
    const bool found = detect_h264_encoder(fake);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, std::string(c.key) == "com_initialize");
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(fake.started(), fake.shut_down());
    EXPECT_EQ(fake.com_initialized(), fake.com_uninitialized());
  }
}

TEST(H264Probe, OnThisMachineAnswersAndLogsTheEncoderTheWorkerWouldCreate) {
  // Every machine has x264; a machine with a VA-API encoder names that one, as the worker takes it first.
  const auto hardware = media::vaapi_h264_entries();
  const std::string want = h264_probe_log_line(
      hardware.empty() ? H264EncoderFound{media::x264_transform_entry().name, false} : H264EncoderFound{hardware[0].name, true});
  EXPECT_NE(want.find(hardware.empty() ? "软件编码器 x264" : "硬件编码器 VA-API"), std::string::npos) << want;
  testing::LogCapture log;
  EXPECT_TRUE(detect_h264_encoder());
  EXPECT_EQ(log.count("INFO", "capture", want), 1u);

  media::SystemMediaRuntime empty(std::make_shared<media::TransformRegistry>());
  testing::LogCapture none;
  EXPECT_FALSE(detect_h264_encoder(empty));
  EXPECT_EQ(none.count("INFO", "capture", "H.264 编码器探测：无可用编码器，画面走 JPEG"), 1u);
}

}  // namespace
}  // namespace tessarin
