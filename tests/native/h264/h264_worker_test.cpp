// The H.264 worker in virtual time over the scripted transform: the bitrate rule, encoder
// creation and re-creation, re-feeding a still screen, the watchdog, every way the worker ends,
// the events it announces and the slot it shares with the frame handler.
#include "h264/h264_worker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/fake_app.h"
#include "fakes/fake_event_sink.h"
#include "fakes/fake_media.h"
#include "fakes/log_capture.h"
#include "fakes/virtual_clock.h"
#include "h264/annexb.h"
#include "h264/h264_probe.h"
#include "h264/nv12.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using ::tessarin::testing::EmittedEvent;
using ::tessarin::testing::FakeChannel;
using ::tessarin::testing::FakeEventSink;
using ::tessarin::testing::FakeMediaRuntime;
using ::tessarin::testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

// The text the tests expect when no encoder can be activated: the worker sends it as the
// capture-m1 payload and again as the capture-h264-failed payload, and logs it once as a WARN.
const std::string kNoHardware =
    "[M1] 硬件 H.264 编码器创建失败，降级软件 JPEG：激活硬件 H.264 编码器失败：未找到硬件 H.264 编码器";

// Fills the frame with bytes following i * 13 + seed, wrapping at 256, so frames of different
// seeds differ and each one can be matched against the inputs the runtime records.
Nv12Frame frame(uint32_t w, uint32_t h, uint8_t seed = 1) {
  Nv12Frame f{Bytes(nv12_size(w, h)), w, h};
  for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<uint8_t>(i * 13 + seed);
  return f;
}

// The creation line as the worker announces it: w, h and fps appear as received, not as adjusted
// for the encoder, which the creation-message test relies on.
std::string created_message(uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate) {
  return fmt::format("[M1] H.264 硬件编码器已创建（独立 MTA 线程）{}x{} @{}fps, 目标 {}bps", w, h, fps, bitrate);
}

// The worker run on the test's thread in virtual time; what happens meanwhile is scheduled on
// the clock.
class H264WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { channel = std::make_shared<FakeChannel>(); }

  // A bitrate of 0 leaves the choice to the rule tested in H264Bitrate.Rule. Tests change single
  // fields of the result, such as the runtime or the slot, before passing it to run.
  H264WorkerArgs args(uint32_t bitrate = 0, uint32_t fps = 30) {
    return H264WorkerArgs{.events = &sink,
                          .stop = stop,
                          .failed = failed,
                          .channel_closed = channel_closed,
                          .busy = busy,
                          .repeat = repeat,
                          .has_previous = has_previous,
                          .wakeup = wakeup,
                          .latest = latest,
                          .on_frame = channel,
                          .bitrate = bitrate,
                          .fps = fps,
                          .platform = {&runtime, &clock}};
  }

  // The store happens when the worker's virtual clock reaches t, not in real time; the frame is
  // moved into the callback and from there into the slot.
  void store_at(std::chrono::milliseconds t, Nv12Frame f) {
    clock.at(t, [this, f = std::move(f)]() mutable { latest->store(std::move(f)); });
  }
  // The worker only sees the flag at its next check, so a run can end a little after t.
  void stop_at(std::chrono::milliseconds t) {
    clock.at(t, [this] { stop->store(true); });
  }

  // Runs the worker to its end with the [M1] lines of the encoder kept off the test's output.
  void run(H264WorkerArgs a) {
    ::testing::internal::CaptureStderr();
    // Returns only once the worker ends by stop, failure or a closed channel. Tests without a
    // scheduled stop rely on the worker failing.
    h264_worker_main(std::move(a));
    stderr_text = ::testing::internal::GetCapturedStderr();
  }

  std::vector<EmittedEvent> events() const { return sink.events(); }

  FakeEventSink sink;
  VirtualClock clock;
  FakeMediaRuntime runtime{clock};
  std::shared_ptr<FakeChannel> channel;
  // Shared with the worker through shared_ptrs: the tests set stop and repeat, while the worker
  // sets failed, channel_closed and has_previous for the tests to read.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> channel_closed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> repeat = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> has_previous = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WorkerWakeup> wakeup = std::make_shared<WorkerWakeup>();
  std::shared_ptr<LatestFrame> latest = std::make_shared<LatestFrame>();
  std::string stderr_text;
};

// With an option of 0 the expected values are width × height × fps × 0.15, clamped to 2–10 Mbit/s.
// For example, 1920×1080×30 gives 9,331,200; at 60 fps it would be 18,662,400, so 10,000,000;
// 640×480×25 gives 1,152,000, so 2,000,000. The all-max case must also land on the clamp.
TEST(H264Bitrate, Rule) {
  struct Case {
    uint32_t option, w, h, fps, want;
  };
  const Case cases[] = {
      {0, 1920, 1080, 30, 9'331'200},
      {0, 1920, 1080, 60, 10'000'000},  // clamped down
      {0, 640, 480, 25, 2'000'000},     // clamped up
      {16'000'000, 1920, 1080, 30, 16'000'000},  // an explicit option is not clamped
      {500'000, 1920, 1080, 30, 500'000},
      {0, 1920, 1080, 0, 2'000'000},
      {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 10'000'000},  // no overflow before the clamp
  };
  for (const auto& c : cases) EXPECT_EQ(h264_bitrate(c.option, c.w, c.h, c.fps), c.want) << c.w << "x" << c.h << "@" << c.fps;
}

// A second store replaces the first frame unencoded. take hands back the newest frame's own buffer
// and leaves the slot empty.
TEST(LatestFrameSlot, NewestWinsAndPixelsAreMovedNotCopied) {
  LatestFrame slot;
  EXPECT_FALSE(slot.take());
  Nv12Frame a = frame(4, 4, 1), b = frame(8, 2, 2);
  const uint8_t* b_data = b.pixels.data();
  slot.store(std::move(a));
  slot.store(std::move(b));
  auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->width, 8u);
  EXPECT_EQ(taken->height, 2u);
  EXPECT_EQ(taken->pixels.data(), b_data) << "the same buffer, not a copy";
  EXPECT_FALSE(slot.take()) << "taking empties the slot";
}

// Each message is a 0x01 byte followed by the unit. The first message is compared byte for byte
// with scripted unit 1, and capture-h264-ready carries a null payload.
TEST_F(H264WorkerTest, EncodesAndSendsEachUnitBehind0x01) {
  store_at(0ms, frame(64, 32, 1));
  store_at(40ms, frame(64, 32, 2));
  stop_at(100ms);
  run(args(0, 30));
  auto frames = channel->frames();
  ASSERT_EQ(frames.size(), 2u);
  Bytes want = {0x01};
  auto u1 = testing::fake_unit(1);
  want.insert(want.end(), u1.begin(), u1.end());
  EXPECT_EQ(frames[0], want);
  EXPECT_EQ(frames[1][0], 0x01);
  EXPECT_EQ(sink.event_names(), (std::vector<std::string>{"capture-m1", "capture-h264-ready"}));
  // For 64×32 at 30 fps, 64×32×30×0.15 = 9,216, so the rule raises the bitrate to 2,000,000.
  EXPECT_EQ(events()[0].payload, created_message(64, 32, 30, 2'000'000));
  EXPECT_TRUE(events()[1].payload.is_null());
  EXPECT_FALSE(failed->load());
  EXPECT_EQ(runtime.started(), runtime.shut_down()) << "the encoder is released at the exit";
  EXPECT_EQ(runtime.live_objects(), 0);
}

TEST_F(H264WorkerTest, OnlyTheNewestOfFramesStoredMeanwhileIsEncoded) {
  Nv12Frame a = frame(64, 32, 1), b = frame(64, 32, 2);
  latest->store(std::move(a));
  // b is copied in so its pixels stay here for the comparison. Both stores come before the worker
  // starts, so it finds only b.
  latest->store(b);
  stop_at(10ms);
  run(args());
  auto inputs = runtime.inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].bytes, b.pixels);
}

// The frame kept for a repeat goes back to the handler as memory for its next conversion once a
// newer frame replaces it, so the capture does not allocate a picture per frame.
TEST_F(H264WorkerTest, AReplacedFramesMemoryGoesBackToTheHandler) {
  Nv12Frame a = frame(64, 32, 1), b = frame(64, 32, 2), c = frame(64, 32, 3);
  const uint8_t* a_data = a.pixels.data();
  const uint8_t* b_data = b.pixels.data();
  store_at(0ms, std::move(a));
  // At this point a has been encoded but is kept for a repeat, so the slot has no spare yet. Once
  // b replaces a, a's buffer becomes the spare.
  clock.at(20ms, [&] { EXPECT_TRUE(latest->take_spare().empty()) << "a is still kept for a repeat"; });
  store_at(40ms, std::move(b));
  clock.at(60ms, [&] {
    auto spare = latest->take_spare();
    EXPECT_EQ(spare.data(), a_data);
    EXPECT_EQ(spare.size(), nv12_size(64, 32));
  });
  store_at(80ms, std::move(c));
  stop_at(120ms);
  run(args());
  // After c replaced b, the spare left in the slot is b's buffer.
  EXPECT_EQ(latest->take_spare().data(), b_data);
  EXPECT_EQ(runtime.inputs().size(), 3u);
}

TEST_F(H264WorkerTest, ARepeatEncodesThePreviousFrameOnceMore) {
  Nv12Frame a = frame(64, 32, 3);
  const Bytes nv12 = a.pixels;
  store_at(0ms, std::move(a));
  // has_previous is already set because a was encoded. The repeat makes the worker encode a once
  // more and then clear the flag.
  clock.at(50ms, [this] {
    EXPECT_TRUE(has_previous->load());
    repeat->store(true);
  });
  stop_at(100ms);
  run(args());
  auto inputs = runtime.inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].bytes, nv12);
  EXPECT_EQ(inputs[1].bytes, nv12);
  EXPECT_FALSE(repeat->load());
  EXPECT_EQ(channel->frames().size(), 2u);
}

TEST_F(H264WorkerTest, ARepeatReusesTheKeptFrameAndANewFrameIsTakenAfresh) {
  // Frames and their repeats go to the encoder in their own memory, so no buffer is ever made:
  // the transform brings its own output samples and the runtime refuses the first buffer asked
  // for. A repeat (or a frame) copied into new memory would need one and fall back.
  runtime.script().provides_samples = true;
  // The first memory buffer asked for fails. failed staying false therefore shows that no frame or
  // repeat was copied into new memory.
  runtime.script().failures["create_memory_buffer#1"] = {media::hr::OutOfMemory, "no buffer"};
  Nv12Frame a = frame(64, 32, 3);
  Nv12Frame b = frame(64, 32, 9);
  const Bytes nv12_a = a.pixels, nv12_b = b.pixels;
  store_at(0ms, std::move(a));
  clock.at(50ms, [this] { repeat->store(true); });
  clock.at(100ms, [this] { repeat->store(true); });
  store_at(150ms, std::move(b));
  stop_at(200ms);
  run(args());
  EXPECT_FALSE(failed->load());
  auto inputs = runtime.inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0].bytes, nv12_a);
  EXPECT_EQ(inputs[1].bytes, nv12_a);
  EXPECT_EQ(inputs[2].bytes, nv12_a);
  EXPECT_EQ(inputs[3].bytes, nv12_b);
  // inputs[1] and inputs[2] are both repeats of a, and each must carry a later time than the one
  // before.
  EXPECT_LT(inputs[1].time, inputs[2].time) << "each repeat is a frame of its own";
  EXPECT_EQ(channel->frames().size(), 4u);
}

TEST_F(H264WorkerTest, NoHardwareEncoderFallsBackWithTheNestedText) {
  // With enumeration giving no result there is no encoder to activate, so the worker fails at its
  // first frame.
  runtime.script().null_results.insert("enum_transforms");
  testing::LogCapture log;
  latest->store(frame(64, 32));
  run(args());
  EXPECT_TRUE(failed->load());
  EXPECT_TRUE(channel->frames().empty());
  ASSERT_EQ(sink.event_names(), (std::vector<std::string>{"capture-m1", "capture-h264-failed"}));
  EXPECT_EQ(events()[0].payload, kNoHardware);
  EXPECT_EQ(events()[1].payload, kNoHardware);
  EXPECT_EQ(log.count("WARN", "capture", kNoHardware), 1u);
  EXPECT_EQ(runtime.started(), runtime.shut_down());
  // The failure comes before any sleep on the virtual clock.
  EXPECT_EQ(clock.elapsed_ms().count(), 0) << "ends at the first frame, without waiting";
}

TEST_F(H264WorkerTest, ProductionRegistryOnThisMachineEncodesWhatTheProbeAnswers) {
  // Whatever this machine has (a GPU encoder or only x264), the probe says yes and the worker
  // on the real runtime sends units of the frame, never the fallback.
  EXPECT_TRUE(detect_h264_encoder());
  H264WorkerArgs a = args();
  // Only the runtime is swapped for the real one. The virtual clock still drives the 3 ms repeat
  // and the 5 ms stop.
  a.platform.runtime = &media::system_media_runtime();
  latest->store(frame(64, 32));
  clock.at(3ms, [this] { repeat->store(true); });  // the still screen's refresh, from the kept input
  stop_at(5ms);
  run(std::move(a));
  EXPECT_EQ(sink.event_names(), (std::vector<std::string>{"capture-m1", "capture-h264-ready"}));
  ASSERT_EQ(channel->frames().size(), 2u);
  EXPECT_EQ(channel->frames()[0][0], 0x01);
  EXPECT_TRUE(contains_nal_type(std::span(channel->frames()[0]).subspan(1), 5)) << "an IDR unit";
  EXPECT_EQ(channel->frames()[1][0], 0x01);
  EXPECT_TRUE(contains_nal_type(std::span(channel->frames()[1]).subspan(1), 1)) << "the repeat: a predicted slice";
  EXPECT_FALSE(failed->load());
}

// The encoder never gives output. The worker feeds the still frame again each frame interval and
// gives up 5 s after the start, long before the 60 s stop; ready was announced before the give-up.
TEST_F(H264WorkerTest, SilentEncoderIsGivenUpAfterFiveSecondsWhileTheStillFrameIsReFed) {
  runtime.script().silent = true;
  testing::LogCapture log;
  latest->store(frame(64, 32));
  stop_at(60s);
  run(args());
  const std::string watchdog = "[M1] 硬件 H.264 编码器 5s 内未吐出任何帧，判定不可用，降级软件 JPEG";
  ASSERT_EQ(sink.event_names(),
            (std::vector<std::string>{"capture-m1", "capture-h264-ready", "capture-m1", "capture-h264-failed"}));
  EXPECT_EQ(events()[2].payload, watchdog);
  EXPECT_EQ(events()[3].payload, watchdog);
  EXPECT_EQ(log.count("WARN", "capture", watchdog), 1u);
  EXPECT_TRUE(failed->load());
  EXPECT_GE(clock.elapsed(), 5s);
  // The upper bound holds because the check runs about once a millisecond.
  EXPECT_LE(clock.elapsed(), 5s + 2ms) << "the check runs about every millisecond";

  auto inputs = runtime.inputs();
  ASSERT_GT(inputs.size(), 100u) << "the still frame is fed again and again";
  for (size_t i = 1; i < inputs.size(); ++i) {
    // At 30 fps a frame interval is 1000 / 30 ≈ 33.3 ms, so each gap falls between 33 and 35 ms.
    auto gap = inputs[i].at - inputs[i - 1].at;
    EXPECT_GE(gap, 33ms);
    EXPECT_LE(gap, 35ms);
  }
}

TEST_F(H264WorkerTest, ReFeedingStopsOnceAUnitWasSent) {
  // Inputs 1 and 2 give empty units, so only the third sends one. After that the still frame is
  // not fed again for the rest of the 2 s.
  runtime.script().unit = [](uint64_t n) { return n >= 3 ? testing::fake_unit(n) : Bytes{}; };
  store_at(0ms, frame(64, 32));
  stop_at(2s);
  run(args());
  EXPECT_EQ(runtime.inputs().size(), 3u) << "fed at 0, 33 and 66 ms; the third one gave a unit";
  EXPECT_EQ(channel->frames().size(), 1u);
  EXPECT_FALSE(failed->load());
}

TEST_F(H264WorkerTest, NewFrameSizeMakesANewEncoderBeforeTheOldIsReleased) {
  store_at(0ms, frame(1920, 1080));
  store_at(50ms, frame(1280, 720));
  // The second encoder stays silent: once a unit was sent, no watchdog fires.
  clock.at(49ms, [this] { runtime.script().silent = true; });
  stop_at(7s);
  run(args(0, 30));
  ASSERT_EQ(sink.event_names(), (std::vector<std::string>{"capture-m1", "capture-h264-ready", "capture-m1",
                                                     "capture-h264-ready"}));
  EXPECT_EQ(events()[0].payload, created_message(1920, 1080, 30, 9'331'200));
  // 1280×720×30×0.15 = 4,147,200.
  EXPECT_EQ(events()[2].payload, created_message(1280, 720, 30, 4'147'200));
  // The second encoder is activated before the first transform is destroyed.
  EXPECT_LT(runtime.position("activate#2"), runtime.position("~transform#1"));
  EXPECT_FALSE(failed->load());
  EXPECT_EQ(runtime.started(), 2);
  EXPECT_EQ(runtime.shut_down(), 2);
}

TEST_F(H264WorkerTest, CreationMessageShowsTheFrameAndTheOptionAsReceived) {
  struct Case {
    uint32_t w, h, fps, bitrate_option;
    std::string message;
    uint32_t encoder_width, encoder_rate;
  };
  // 1365×767 is announced and rated as received: 1365×767×30×0.15 = 4,711,297.5, truncated to
  // 4,711,297. The encoder itself gets 1366×768. An fps of 0 reaches the encoder as 1, and 120
  // reaches it as 60; the 16,000,000 option is kept.
  const Case cases[] = {
      {1365, 767, 30, 0, created_message(1365, 767, 30, 4'711'297), 1366, 30},
      {64, 32, 0, 0, created_message(64, 32, 0, 2'000'000), 64, 1},
      {64, 32, 120, 16'000'000, created_message(64, 32, 120, 16'000'000), 64, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeEventSink sink2;
    VirtualClock clock2;
    FakeMediaRuntime rt(clock2);
    auto a = args(c.bitrate_option, c.fps);
    a.events = &sink2;
    a.platform = {&rt, &clock2};
    // Each case gets its own slot, stop flag, sink, clock and runtime, so one case's run does not
    // leave a frame or a stop for the next.
    a.latest = std::make_shared<LatestFrame>();
    a.latest->store(frame(c.w, c.h));
    a.stop = std::make_shared<std::atomic<bool>>(false);
    clock2.at(10ms, [s = a.stop] { s->store(true); });
    run(std::move(a));
    auto ev = sink2.events();
    ASSERT_GE(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, c.message);
    auto out = rt.output_type();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->get_uint64(media::TypeKey::FrameSize), media::pack_pair(c.encoder_width, even_up(c.h)));
    EXPECT_EQ(out->get_uint64(media::TypeKey::FrameRate), media::pack_pair(c.encoder_rate, 1));
  }
}

TEST_F(H264WorkerTest, EncodingFailureFallsBack) {
  runtime.script().failures["process_input"] = {media::hr::Fail, "boom"};
  store_at(0ms, frame(64, 32));
  run(args());
  // The payload nests the step, the failing call, the scripted text and the code.
  const std::string message = "[M1] encode_nv12 失败，降级软件 JPEG：ProcessInput 失败：boom (0x80004005)";
  ASSERT_EQ(sink.event_names(),
            (std::vector<std::string>{"capture-m1", "capture-h264-ready", "capture-m1", "capture-h264-failed"}));
  EXPECT_EQ(events()[3].payload, message);
  EXPECT_TRUE(failed->load());
  EXPECT_EQ(runtime.started(), runtime.shut_down());
}

// The first send fails, so the worker sets channel_closed rather than failed. It ends at once,
// with no failure event, and releases every object.
TEST_F(H264WorkerTest, ClosedChannelEndsTheWorkerQuietly) {
  channel->close();
  latest->store(frame(64, 32));
  stop_at(10s);
  run(args());
  EXPECT_EQ(sink.event_names(), (std::vector<std::string>{"capture-m1", "capture-h264-ready"}));
  EXPECT_FALSE(failed->load());
  EXPECT_TRUE(channel_closed->load()) << "the frame handler learns the page is gone";
  EXPECT_EQ(clock.elapsed_ms().count(), 0);
  EXPECT_EQ(runtime.live_objects(), 0);
}

TEST_F(H264WorkerTest, StopEndsTheWorker) {
  // The stop is already set, so the worker ends before creating any encoder.
  stop->store(true);
  latest->store(frame(64, 32));
  run(args());
  EXPECT_TRUE(sink.events().empty()) << "stopped before anything: no encoder";
  EXPECT_EQ(runtime.started(), 0);

  // The second run reuses the sink, and the first run emitted nothing, so the two events come from
  // this run. The stop at 500 ms is seen after the next sleep, hence the 502 ms bound.
  stop->store(false);
  stop_at(500ms);
  run(args());
  EXPECT_EQ(runtime.started(), 1);
  EXPECT_EQ(runtime.shut_down(), 1);
  EXPECT_LE(clock.elapsed(), 502ms) << "seen after the next sleep";
  EXPECT_TRUE(sink.events().size() == 2u);
}

}  // namespace
}  // namespace tessarin
