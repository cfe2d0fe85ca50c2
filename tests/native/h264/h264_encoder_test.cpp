// The H.264 encoder over the scripted transform in virtual time: creation step by step with its
// failure texts and clean-up, the negotiated media types, encoding with synchronous and
// asynchronous transforms, draining, stream changes, diagnostics and release.
#include "h264/h264.h"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "fakes/fake_media.h"
#include "fakes/virtual_clock.h"
#include "h264/annexb.h"
#include "h264/nv12.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;
using media::MediaError;
using media::TypeKey;
using testing::FakeMediaRuntime;
using testing::FakeTransformScript;
using testing::VirtualClock;
using Bytes = std::vector<uint8_t>;

// describe() renders an error as its text followed by its code in hex, which is why each expected
// failure text ends with kBoomText.
const MediaError kBoom{media::hr::Fail, "boom"};
const std::string kBoomText = "boom (0x80004005)";

// getline strips each newline, so entries compare equal to whole expected lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Builds a w×h RGBA picture of 4 bytes per pixel, so 5×3 gives 60 bytes. The seed shifts every
// byte, so frames with different seeds differ.
Bytes frame(uint32_t w, uint32_t h, uint8_t seed = 1) {
  Bytes px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 31 + seed);
  return px;
}

// Tests script the runtime before calling ready(), then read the runtime's call log and counters.
class H264EncoderTest : public ::testing::Test {
 protected:
  // The platform holds pointers to these members, so every encoder must be gone before the fixture
  // is.
  H264Platform platform() { return {&runtime, &clock}; }

  Result<H264Encoder> create(uint32_t w = 64, uint32_t h = 32, uint32_t fps = 30, uint32_t bitrate = 2'000'000) {
    return H264Encoder::create(w, h, fps, bitrate, platform());
  }

  // The encoder after creation (creation lines are not part of what a test looks at).
  H264Encoder ready(uint32_t w = 64, uint32_t h = 32) {
    ::testing::internal::CaptureStderr();
    auto e = create(w, h);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(e) << e.error();
    return std::move(*e);
  }

  // Every runtime start is matched by a shutdown and every COM initialisation by an
  // uninitialisation, and no media object is left alive.
  void expect_balanced() {
    EXPECT_EQ(runtime.started(), runtime.shut_down());
    EXPECT_EQ(runtime.com_initialized(), runtime.com_uninitialized());
    EXPECT_EQ(runtime.live_objects(), 0);
  }

  VirtualClock clock;
  // Declared after clock because it is built from it, and members are built in declaration order.
  FakeMediaRuntime runtime{clock};
};

// key names the scripted step. null_result makes that step succeed yet hand back no object,
// instead of failing. async scripts an asynchronous transform, the kind for which creation asks
// for the event generator.
struct CreationFailure {
  const char* key;
  bool null_result;
  bool async;
  std::string text;
};

// Each case gets a fresh clock, script and runtime, so only one step misbehaves. Whichever step
// fails, creation must undo MFStartup and COM exactly once and release every object it made.
TEST_F(H264EncoderTest, EachCreationStepFailsWithItsTextAndReleasesEverything) {
  const std::string act = "激活硬件 H.264 编码器失败：";
  const std::string types = "设置 H.264 媒体类型失败：";
  const CreationFailure cases[] = {
      {"startup", false, false, "MFStartup 失败：" + kBoomText},
      {"enum_transforms", false, false, act + "MFTEnumEx 失败：" + kBoomText},
      {"enum_transforms", true, false, act + "未找到硬件 H.264 编码器"},
      {"enum_first", true, false, act + "枚举到的激活对象为空"},
      {"activate_object", false, false, act + "ActivateObject 失败：" + kBoomText},
      {"activate_object", true, false, act + "ActivateObject 失败：操作成功完成。 (0x00000000)"},
      {"get_attributes", false, false, act + "取 MFT 属性失败：" + kBoomText},
      {"get_attributes", true, false, act + "取 MFT 属性失败：操作成功完成。 (0x00000000)"},
      {"set_async_unlock", false, false, act + "解锁异步 MFT 失败：" + kBoomText},
      {"query_event_generator", false, true,
       act + "异步 MFT 但取不到 IMFMediaEventGenerator（" + kBoomText + "），无法事件驱动"},
      {"query_event_generator", true, true,
       act + "异步 MFT 但取不到 IMFMediaEventGenerator（无效指针 (0x80004003)），无法事件驱动"},
      {"create_media_type#1", false, false, types + "创建输出媒体类型失败：" + kBoomText},
      {"create_media_type#1", true, false, types + "创建输出媒体类型失败：操作成功完成。 (0x00000000)"},
      {"media_type#1.MajorType", false, false, types + "设输出 MajorType 失败：" + kBoomText},
      {"media_type#1.Subtype", false, false, types + "设输出 Subtype 失败：" + kBoomText},
      {"media_type#1.FrameSize", false, false, types + "设输出帧尺寸失败：" + kBoomText},
      {"media_type#1.AvgBitrate", false, false, types + "设输出码率失败：" + kBoomText},
      {"media_type#1.InterlaceMode", false, false, types + "设输出 interlace 失败：" + kBoomText},
      {"set_output_type", false, false, types + "SetOutputType(H264) 失败：" + kBoomText},
      {"create_media_type#2", false, false, types + "创建输入媒体类型失败：" + kBoomText},
      {"media_type#2.MajorType", false, false, types + "设输入 MajorType 失败：" + kBoomText},
      {"media_type#2.Subtype", false, false, types + "设输入 Subtype 失败：" + kBoomText},
      {"media_type#2.FrameSize", false, false, types + "设输入帧尺寸失败：" + kBoomText},
      {"media_type#2.InterlaceMode", false, false, types + "设输入 interlace 失败：" + kBoomText},
      {"set_input_type", false, false, types + "SetInputType(NV12) 失败：" + kBoomText},
      {"begin_streaming", false, false, "ProcessMessage(BEGIN_STREAMING) 失败：" + kBoomText},
      {"start_of_stream", false, false, "ProcessMessage(START_OF_STREAM) 失败：" + kBoomText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << (c.null_result ? " (no object)" : ""));
    VirtualClock clock;
    FakeTransformScript script;
    script.async = c.async;
    // A step that succeeds without an object reports the description of code 0, as the null cases'
    // texts show.
    if (c.null_result) script.null_results.insert(c.key);
    else script.failures[c.key] = kBoom;
    FakeMediaRuntime rt(clock, script);
    ::testing::internal::CaptureStderr();
    auto e = H264Encoder::create(64, 32, 30, 2'000'000, {&rt, &clock});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.text);
    EXPECT_EQ(rt.started(), rt.shut_down());
    EXPECT_EQ(rt.com_initialized(), 1);
    EXPECT_EQ(rt.com_uninitialized(), 1);
    EXPECT_EQ(rt.live_objects(), 0);
    EXPECT_EQ(rt.count("ProcessMessage(EndOfStream)"), 0u) << "a failed creation sends no end of stream";
  }
}

// With no text of its own, the description comes from the system message for the code, and an
// unknown code gives the hex code alone. An error's own text is used in place of the system
// message.
TEST_F(H264EncoderTest, DescriptionsFallBackToTheSystemMessageThenTheCode) {
  EXPECT_EQ(media::describe({media::hr::NotAccepting, ""}), "此时无法接受数据。 (0xC00D36B5)");
  EXPECT_EQ(media::describe({0x12345678, ""}), "(0x12345678)");
  EXPECT_EQ(media::describe({0xC00D6D72, "自己的说法"}), "自己的说法 (0xC00D6D72)");
}

struct SoftFailure {
  const char* key;
  std::string line;  // empty: no line
};

// These steps may fail while creation still succeeds: the first two print no line, the others
// print a line marked 继续.
TEST_F(H264EncoderTest, FailuresThatDoNotFailCreation) {
  const SoftFailure cases[] = {
      {"set_low_latency", ""},
      {"get_output_current_type", ""},
      {"media_type#1.FrameRate", "[M1] 设输出帧率失败（继续）：" + kBoomText},
      {"media_type#1.PixelAspectRatio", "[M1] 设输出宽高比失败（继续）：" + kBoomText},
      {"media_type#1.MaxKeyframeSpacing", "[M1] 设关键帧间隔失败（继续）：" + kBoomText},
      {"media_type#2.FrameRate", "[M1] 设输入帧率失败（继续）：" + kBoomText},
      {"media_type#2.PixelAspectRatio", "[M1] 设输入宽高比失败（继续）：" + kBoomText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    VirtualClock clock;
    FakeTransformScript script;
    script.failures[c.key] = kBoom;
    FakeMediaRuntime rt(clock, script);
    ::testing::internal::CaptureStderr();
    {
      // The block destroys the encoder before the counters are read, so its shutdown is counted.
      auto e = H264Encoder::create(64, 32, 30, 2'000'000, {&rt, &clock});
      ASSERT_TRUE(e) << e.error();
    }
    auto lines = split_lines(::testing::internal::GetCapturedStderr());
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(lines, c.line));
    }
    EXPECT_EQ(rt.started(), 1);
    EXPECT_EQ(rt.shut_down(), 1);
  }
}

// A changed-mode answer leaves the thread's apartment as it was. Creation goes on and reports it,
// and it never uninitialises the COM it did not initialise.
TEST_F(H264EncoderTest, ApartmentFailureIsReportedAndNotUndone) {
  runtime.script().failures["com_initialize"] = {media::hr::ChangedMode, ""};
  ::testing::internal::CaptureStderr();
  {
    auto e = create();
    ASSERT_TRUE(e) << e.error();
  }
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has_line(lines, "[M1] COM 初始化非 MTA（HRESULT(0x80010106)）；继续尝试（MF 编码器可能以 STA 调用）"));
  EXPECT_EQ(runtime.com_uninitialized(), 0);
  EXPECT_EQ(runtime.started(), runtime.shut_down());
}

// 1365×767 is rounded up to the even 1366×768 for both media types. The frame duration 333'333 is
// 10'000'000 / 30 with the remainder dropped. The output sample mode stays 0 until a frame reads
// the stream info.
TEST_F(H264EncoderTest, NegotiatesOutputBeforeInputWithTheFramesGeometry) {
  ::testing::internal::CaptureStderr();
  {
    auto e = create(1365, 767, 30, 9'331'200);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->encode_width(), 1366u);
    EXPECT_EQ(e->encode_height(), 768u);
    EXPECT_EQ(e->frame_duration(), 333'333u);
    EXPECT_FALSE(e->asynchronous());
    EXPECT_EQ(e->output_sample_mode(), 0);
  }
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  EXPECT_TRUE(has_line(lines, "[M1] MFT 属性已就绪（异步=false，MF_TRANSFORM_ASYNC_UNLOCK=1，MF_LOW_LATENCY=1）"));
  // The output type is set before the input type, and streaming begins only after both.
  EXPECT_LT(runtime.position("SetOutputType"), runtime.position("SetInputType"));
  EXPECT_LT(runtime.position("SetInputType"), runtime.position("ProcessMessage(BeginStreaming)"));
  EXPECT_LT(runtime.position("ProcessMessage(BeginStreaming)"), runtime.position("ProcessMessage(StartOfStream)"));

  auto out = runtime.output_type();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->get_guid(TypeKey::Subtype), media::Guid::H264);
  EXPECT_EQ(out->get_uint64(TypeKey::FrameSize), media::pack_pair(1366, 768));
  EXPECT_EQ(out->get_uint32(TypeKey::AvgBitrate), 9'331'200u);
  EXPECT_EQ(out->get_uint32(TypeKey::InterlaceMode), 2u);
  EXPECT_EQ(out->get_uint64(TypeKey::FrameRate), media::pack_pair(30, 1));
  EXPECT_EQ(out->get_uint64(TypeKey::PixelAspectRatio), media::pack_pair(1, 1));
  EXPECT_EQ(out->get_uint32(TypeKey::MaxKeyframeSpacing), 60u);
  auto in = runtime.input_type();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->get_guid(TypeKey::Subtype), media::Guid::Nv12);
  EXPECT_EQ(in->get_uint64(TypeKey::FrameSize), media::pack_pair(1366, 768));
  // get_uint32 answers empty for an attribute never set on that type.
  EXPECT_FALSE(in->get_uint32(TypeKey::AvgBitrate)) << "no bitrate on the input";
  // What the conversion produces, said on both types.
  for (const auto& t : {out, in}) {
    EXPECT_EQ(t->get_uint32(TypeKey::NominalRange), media::kNominalRange0_255);
    EXPECT_EQ(t->get_uint32(TypeKey::YuvMatrix), media::kYuvMatrixBt601);
  }
  expect_balanced();
}

// Releasing an encoder ends the stream, drains and flushes it, then drops the transform and shuts
// the runtime down, in that order, as the last five logged calls.
TEST_F(H264EncoderTest, ReleaseEndsTheStreamThenShutsDown) {
  { H264Encoder e = ready(); }
  auto log = runtime.log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()),
            (std::vector<std::string>{"ProcessMessage(EndOfStream)", "ProcessMessage(CommandDrain)",
                                      "ProcessMessage(CommandFlush)", "~transform#1", "shutdown"}));
  expect_balanced();
}

// A synchronous transform hands back a unit for each frame, so no drain command is sent.
TEST_F(H264EncoderTest, SynchronousEncodingGivesEachFramesUnitAndFeedsItsNv12) {
  H264Encoder e = ready(5, 3);
  ::testing::internal::CaptureStderr();
  auto f1 = frame(5, 3, 1), f2 = frame(5, 3, 2);
  auto u1 = e.encode_rgb(f1);
  auto u2 = e.encode_rgb(f2);
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(u1) << u1.error();
  ASSERT_TRUE(u2) << u2.error();
  EXPECT_EQ(*u1, testing::fake_unit(1));
  EXPECT_EQ(*u2, testing::fake_unit(2));
  EXPECT_TRUE(e.has_produced());
  EXPECT_EQ(e.frame_index(), 2u);
  EXPECT_EQ(runtime.count("ProcessMessage(CommandDrain)"), 0u);

  auto inputs = runtime.inputs();
  ASSERT_EQ(inputs.size(), 2u);
  Bytes nv12(nv12_size(5, 3));
  rgba_to_nv12(f2, 5, 3, nv12);
  // The transform receives the NV12 conversion of each RGBA frame, checked here for the second
  // one.
  EXPECT_EQ(inputs[1].bytes, nv12);
  // Sample times are the frame index times the frame duration: 0, then 333'333.
  EXPECT_EQ(inputs[0].time, 0);
  EXPECT_EQ(inputs[1].time, 333'333);
  EXPECT_EQ(inputs[1].duration, 333'333);

  EXPECT_TRUE(has_line(lines, "[M1] 输出流信息：客户端自备输出样本，cbSize=65536 字节，cbAlignment=1"));
  const Bytes raw = testing::fake_unit(1);
  // The first output is reported once with its size, its first bytes printed as a vector of
  // strings (["00", "00", "00", "01", "67", ...]), and whether it opens with a 4-byte start code.
  const std::string diag = fmt::format(
      "[M1][诊断] 首帧 MF 原始输出({}字节)前24字节: {} | 是否以 00 00 00 01 开头(Annex-B)=true", raw.size(),
      fmt::format("{}", hex_head(raw)));
  EXPECT_TRUE(has_line(lines, diag)) << diag;
  EXPECT_TRUE(diag.find("[\"00\", \"00\", \"00\", \"01\", \"67\"") != std::string::npos) << diag;
  EXPECT_EQ(count_prefix(lines, "[M1][诊断]"), 1u) << "reported for the first output only";
  EXPECT_EQ(count_prefix(lines, "[M1] 输出流信息"), 1u);
}

// The buffer size is the stream info's cbSize, but at least 65536, and a cbAlignment of 0 is
// reported as 1. Mode 1 is the transform bringing its own output samples, mode 2 the client
// bringing them.
TEST_F(H264EncoderTest, OutputSampleModeAndBufferSizeComeFromTheStreamInfo) {
  struct Case {
    bool provides;
    uint32_t cb_size, cb_alignment;
    uint8_t mode;
    std::string line;
  };
  const Case cases[] = {
      {true, 0, 0, 1, "[M1] 输出流信息：MFT 自备输出样本，cbSize=65536 字节，cbAlignment=1"},
      {false, 200'000, 16, 2, "[M1] 输出流信息：客户端自备输出样本，cbSize=200000 字节，cbAlignment=16"},
  };
  for (const auto& c : cases) {
    VirtualClock clock;
    FakeTransformScript script;
    script.provides_samples = c.provides;
    script.cb_size = c.cb_size;
    script.cb_alignment = c.cb_alignment;
    FakeMediaRuntime rt(clock, script);
    ::testing::internal::CaptureStderr();
    {
      auto e = H264Encoder::create(8, 8, 30, 2'000'000, {&rt, &clock});
      ASSERT_TRUE(e);
      auto unit = e->encode_rgb(frame(8, 8));
      ASSERT_TRUE(unit) << unit.error();
      EXPECT_EQ(*unit, testing::fake_unit(1));
      EXPECT_EQ(e->output_sample_mode(), c.mode);
      EXPECT_EQ(e->output_buffer_size(), std::max<uint32_t>(c.cb_size, 65536));
    }
    auto lines = split_lines(::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(has_line(lines, c.line));
    EXPECT_EQ(rt.live_objects(), 0);
  }
}

// A 1920×1080 frame needs 1920 × 1080 × 4 = 8'294'400 bytes. The 100-byte frame fails alone, and
// the next full frame still gives the first unit.
TEST_F(H264EncoderTest, ShortPixelsFailTheFrameButNotTheEncoder) {
  H264Encoder e = ready(1920, 1080);
  auto bad = e.encode_rgb(Bytes(100));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "RGBA 数据不足：期望 ≥ 8294400 字节，实际 100 字节");
  ::testing::internal::CaptureStderr();
  auto good = e.encode_rgb(frame(1920, 1080));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, testing::fake_unit(1));
}

// The input and output memory of a frame is used again for the next one once the transform has
// let go of it; a fresh block per frame cost its page faults every frame. A NV12 frame is
// encoded in its own memory, which comes back to the caller unchanged.
TEST_F(H264EncoderTest, FramesAfterTheFirstMakeNoNewMemory) {
  VirtualClock clock;
  FakeMediaRuntime rt(clock);
  ::testing::internal::CaptureStderr();
  {
    auto e = H264Encoder::create(8, 6, 30, 2'000'000, {&rt, &clock});
    ASSERT_TRUE(e);
    const Bytes picture = frame(8, 6);
    ASSERT_TRUE(e->encode_rgb(picture));  // makes buffer 1 (input) and 2 (output)
    // Failing the third buffer ever made means any frame that asks for new memory fails. So every
    // later frame passing shows the first two buffers are used again.
    rt.script().failures["create_memory_buffer#3"] = kBoom;
    Bytes nv12(nv12_size(8, 6));
    rgba_to_nv12(picture, 8, 6, nv12);
    const Bytes original = nv12;
    // Kept to check that the vector's storage is lent to the transform, not replaced.
    const uint8_t* memory = nv12.data();
    for (int i = 0; i < 3; ++i) {
      auto unit = e->encode_nv12(nv12);
      ASSERT_TRUE(unit) << "frame " << i + 2 << ": " << unit.error();
      EXPECT_EQ(nv12.data(), memory) << "the frame's own memory was lent, not copied, and came back";
      EXPECT_EQ(nv12, original);
    }
    auto inputs = rt.inputs();
    ASSERT_EQ(inputs.size(), 4u);
    // Four inputs: the RGBA frame's conversion plus three NV12 frames, all of the same picture.
    for (const auto& in : inputs) EXPECT_EQ(in.bytes, original);
    Bytes short_frame(original.begin(), original.end() - 1);
    // One byte short of nv12_size is refused.
    EXPECT_FALSE(e->encode_nv12(short_frame)) << "a short NV12 frame is refused";
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rt.live_objects(), 0);
}

// However many passes a frame's drain takes (units held back, refused input drained, events
// of an asynchronous transform), the memory made for the first frame serves every later one,
// RGBA and NV12 frames alike: a new output block per frame or per pass would be made here.
TEST_F(H264EncoderTest, NoFrameAfterTheFirstMakesMemory) {
  struct Case {
    const char* name;
    FakeTransformScript script;
  };
  // latency 2 holds units back two frames. refuse_calls lists the ProcessInput calls answered with
  // not-accepting. async makes the transform driven by events.
  std::vector<Case> cases(4);
  cases[0].name = "synchronous";
  cases[1].name = "units held back two frames";
  cases[1].script.latency = 2;
  cases[2].name = "refused input";
  cases[2].script.refuse_calls = {2, 5, 9};
  cases[3].name = "asynchronous";
  cases[3].script.async = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    FakeMediaRuntime rt(clock, c.script);
    ::testing::internal::CaptureStderr();
    {
      auto e = H264Encoder::create(8, 6, 30, 2'000'000, {&rt, &clock});
      ASSERT_TRUE(e) << e.error();
      ASSERT_TRUE(e->encode_rgb(frame(8, 6, 0)));
      // Baseline after the first frame: one input buffer and one output buffer.
      const int made = rt.buffers_made();
      EXPECT_EQ(made, 2) << "the input sample's memory and the output block";
      size_t units = 0;
      for (uint8_t i = 1; i <= 12; ++i) {
        Bytes nv12(nv12_size(8, 6));
        rgba_to_nv12(frame(8, 6, i), 8, 6, nv12);
        // Odd frames go in as RGBA and even ones as NV12, so both paths are held to the same
        // buffer count.
        auto unit = i % 2 ? e->encode_rgb(frame(8, 6, i)) : e->encode_nv12(nv12);
        ASSERT_TRUE(unit) << "frame " << int(i) + 1 << ": " << unit.error();
        units += !unit->empty();
        EXPECT_EQ(rt.buffers_made(), made) << "frame " << int(i) + 1;
      }
      // At least 10 of the 12 frames must give units, which leaves room for units still held back
      // when the loop ends.
      EXPECT_GE(units, 10u) << "the frames gave their units";
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt.live_objects(), 0);
  }
}

// Keys marked #1 are the input's buffer and sample, #2 the output's, and keys without # are
// transform calls.
TEST_F(H264EncoderTest, EachEncodingStepFailsWithItsText) {
  const std::pair<const char*, std::string> cases[] = {
      {"create_memory_buffer#1", "MFCreateMemoryBuffer 失败：" + kBoomText},
      {"buffer#1.Lock", "Lock 缓冲失败：" + kBoomText},
      {"buffer#1.Unlock", "Unlock 缓冲失败：" + kBoomText},
      {"buffer#1.SetCurrentLength", "SetCurrentLength 失败：" + kBoomText},
      {"create_sample#1", "MFCreateSample 失败：" + kBoomText},
      {"sample#1.AddBuffer", "AddBuffer 失败：" + kBoomText},
      {"sample#1.SetSampleTime", "SetSampleTime 失败：" + kBoomText},
      {"sample#1.SetSampleDuration", "SetSampleDuration 失败：" + kBoomText},
      {"process_input", "ProcessInput 失败：" + kBoomText},
      {"get_output_stream_info", "GetOutputStreamInfo 失败：" + kBoomText},
      {"create_memory_buffer#2", "创建输出缓冲失败：" + kBoomText},
      {"create_sample#2", "创建输出样本失败：" + kBoomText},
      {"sample#2.AddBuffer", "输出样本 AddBuffer 失败：" + kBoomText},
      {"process_output", "ProcessOutput 失败：" + kBoomText},
      {"sample#2.GetBufferCount", "GetBufferCount 失败：" + kBoomText},
      {"sample#2.GetBufferByIndex", "GetBufferByIndex 失败：" + kBoomText},
      {"buffer#2.Lock", "Lock 输出缓冲失败：" + kBoomText},
      {"buffer#2.Unlock", "Unlock 输出缓冲失败：" + kBoomText},
  };
  for (const auto& [key, text] : cases) {
    SCOPED_TRACE(key);
    VirtualClock clock;
    FakeMediaRuntime rt(clock);
    ::testing::internal::CaptureStderr();
    {
      auto e = H264Encoder::create(8, 8, 30, 2'000'000, {&rt, &clock});
      ASSERT_TRUE(e);
      // Objects alive between frames. A failed frame must leave this count as it was.
      const int live = rt.live_objects();
      rt.script().failures[key] = kBoom;
      // The script is copied into transforms when they are made; the runtime's own objects
      // (types, buffers, samples) read it live, the transform's calls need a fresh transform.
      auto unit = e->encode_rgb(frame(8, 8));
      // A frame that still succeeded met a transform whose script copy predates the failure, so
      // only then is a new encoder made.
      if (unit && std::string(key).find('#') == std::string::npos) {
        // A transform call: make the next encoder's transform fail instead.
        e = H264Encoder::create(8, 8, 30, 2'000'000, {&rt, &clock});
        ASSERT_TRUE(e);
        unit = e->encode_rgb(frame(8, 8));
      } else {
        EXPECT_EQ(rt.live_objects(), live) << "the failed frame's objects are released";
      }
      ASSERT_FALSE(unit);
      EXPECT_EQ(unit.error(), text);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt.live_objects(), 0);
    EXPECT_EQ(rt.started(), rt.shut_down());
  }
}

// With latency 1, each unit comes out at the next input. drain_releases = false keeps the drain
// from giving up held units. Only the second ProcessInput is refused.
TEST_F(H264EncoderTest, RefusedInputIsDrainedIntoTheFrameThenRetried) {
  runtime.script().latency = 1;  // a unit comes out when the next input is offered
  runtime.script().drain_releases = false;
  runtime.script().refuse_calls = {2};
  H264Encoder e = ready();
  ::testing::internal::CaptureStderr();
  auto u1 = e.encode_rgb(frame(64, 32));
  auto u2 = e.encode_rgb(frame(64, 32));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(u1 && u2);
  // Frame 1's unit is still held, so frame 1 gives nothing.
  EXPECT_TRUE(u1->empty());
  EXPECT_EQ(*u2, testing::fake_unit(1)) << "what the drain before the retry collected";
  EXPECT_EQ(e.frame_index(), 2u);
  auto log = runtime.log();
  auto at = runtime.position("ProcessInput#2");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(log[at + 1], "ProcessOutput");
  EXPECT_EQ(runtime.position("ProcessInput#3"), at + 3) << "retried after one output and the need-more-input pass";

  // A second refusal fails the frame.
  VirtualClock clock2;
  FakeTransformScript s;
  // Refusing calls 1 and 2 refuses the first frame and also its retry, and the frame fails with
  // the not-accepting description.
  s.refuse_calls = {1, 2};
  FakeMediaRuntime rt2(clock2, s);
  ::testing::internal::CaptureStderr();
  auto e2 = H264Encoder::create(8, 8, 30, 2'000'000, {&rt2, &clock2});
  ASSERT_TRUE(e2);
  auto bad = e2->encode_rgb(frame(8, 8));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "ProcessInput 重试仍失败：此时无法接受数据。 (0xC00D36B5)");
}

// With latency 100 and a drain that gives nothing, all six frames come back empty, and only the
// first three send a drain command.
TEST_F(H264EncoderTest, DrainCommandOnlyForTheFirstThreeFrames) {
  runtime.script().latency = 100;
  runtime.script().drain_releases = false;
  H264Encoder e = ready();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 6; ++i) {
    auto unit = e.encode_rgb(frame(64, 32));
    ASSERT_TRUE(unit);
    EXPECT_TRUE(unit->empty());
  }
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(runtime.count("ProcessMessage(CommandDrain)"), 3u);
  // The first-output report comes after the first drain, empty or not.
  EXPECT_TRUE(has_line(lines, "[M1][诊断] 首帧 MF 原始输出(0字节)前24字节: [] | 是否以 00 00 00 01 开头(Annex-B)=false"));
  EXPECT_FALSE(e.has_produced());
}

// Without drain_releases = false, the first frame's drain gives up the unit that latency 100 would
// hold.
TEST_F(H264EncoderTest, DrainCommandGivesUpHeldBackFirstFrames) {
  runtime.script().latency = 100;
  H264Encoder e = ready();
  ::testing::internal::CaptureStderr();
  auto u1 = e.encode_rgb(frame(64, 32));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(u1);
  EXPECT_EQ(*u1, testing::fake_unit(1));
}

// need_input_after_accept = false means no NeedInput event follows an accepted input. Only frame 2
// has output. Frame 1 waits the full 300 ms, frame 2 returns at once, and frame 3 waits 2 ms for
// NeedInput plus 8 ms for output, 10 ms in all.
TEST_F(H264EncoderTest, AsynchronousWaitsAre300msBeforeTheFirstOutputAnd8msAfter) {
  runtime.script().async = true;
  runtime.script().need_input_after_accept = false;
  runtime.script().unit = [](uint64_t n) { return n == 2 ? testing::fake_unit(1) : Bytes{}; };
  H264Encoder e = ready();
  ASSERT_TRUE(e.asynchronous());
  ::testing::internal::CaptureStderr();

  auto t0 = clock.elapsed_ms();
  auto u1 = e.encode_rgb(frame(64, 32));  // need-input is there; no output: the 300 ms wait runs out
  auto t1 = clock.elapsed_ms();
  auto u2 = e.encode_rgb(frame(64, 32));  // comes at once
  auto t2 = clock.elapsed_ms();
  auto u3 = e.encode_rgb(frame(64, 32));  // nothing again: 2 ms for need-input, 8 ms for output
  auto t3 = clock.elapsed_ms();
  ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(u1 && u2 && u3);
  EXPECT_TRUE(u1->empty());
  EXPECT_EQ(*u2, testing::fake_unit(1));
  EXPECT_TRUE(u3->empty());
  EXPECT_EQ((t1 - t0).count(), 300);
  EXPECT_EQ((t3 - t2).count(), 10);
  // Only frame 2's HaveOutput event leads to a ProcessOutput call.
  EXPECT_EQ(runtime.count("ProcessOutput"), 1u) << "only have-output events lead to ProcessOutput";
}

// The variable is looked at per frame, not at creation: unset gives no [M1][ev] lines, and "1"
// gives one line for each wait.
TEST_F(H264EncoderTest, EventTracesFollowTheDebugVariable) {
  runtime.script().async = true;
  runtime.script().need_input_after_accept = false;
  runtime.script().unit = [](uint64_t n) { return n == 1 ? testing::fake_unit(1) : Bytes{}; };
  H264Encoder e = ready();

  unsetenv("TESSARIN_H264_DEBUG");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(e.encode_rgb(frame(64, 32)));
  auto quiet = split_lines(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(count_prefix(quiet, "[M1][ev]"), 0u);

  setenv("TESSARIN_H264_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(e.encode_rgb(frame(64, 32)));
  auto traced = split_lines(::testing::internal::GetCapturedStderr());
  unsetenv("TESSARIN_H264_DEBUG");
  // With no events after the accepted input, both waits time out and each writes its line.
  EXPECT_EQ(traced, (std::vector<std::string>{"[M1][ev] wait_need_input 超时，未收到 NeedInput",
                                              "[M1][ev] wait_output_event 超时，未收到 HaveOutput"}));

  // Events seen by the waits are traced one line each.
  VirtualClock clock2;
  // A default asynchronous script sends its events, and each event a wait sees gives one line with
  // its type.
  FakeTransformScript s;
  s.async = true;
  FakeMediaRuntime rt2(clock2, s);
  ::testing::internal::CaptureStderr();
  auto e2 = H264Encoder::create(8, 8, 30, 2'000'000, {&rt2, &clock2});
  ASSERT_TRUE(e2);
  ::testing::internal::GetCapturedStderr();
  setenv("TESSARIN_H264_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(e2->encode_rgb(frame(8, 8)));
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  unsetenv("TESSARIN_H264_DEBUG");
  EXPECT_EQ(count_prefix(lines, "[M1][ev]"), 2u);
  EXPECT_TRUE(has_line(lines, "[M1][ev] wait_need_input 收到事件 type=601"));
  EXPECT_TRUE(has_line(lines, "[M1][ev] wait_output_event 收到事件 type=602"));
}

// Frame 1's unit comes 400 ms after its input, past frame 1's 300 ms wait. After 200 ms more, its
// HaveOutput is seen while frame 2 waits for NeedInput and is served then, leaving no pending
// output.
TEST_F(H264EncoderTest, HaveOutputSeenWhileWaitingForNeedInputIsServed) {
  runtime.script().async = true;
  runtime.script().output_delay = 400ms;  // later than the first frame's 300 ms wait
  H264Encoder e = ready();
  ::testing::internal::CaptureStderr();
  auto u1 = e.encode_rgb(frame(64, 32));
  clock.advance(200ms);
  auto u2 = e.encode_rgb(frame(64, 32));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(u1 && u2);
  EXPECT_TRUE(u1->empty());
  EXPECT_EQ(*u2, testing::fake_unit(1)) << "the late unit of frame 1 arrives with frame 2";
  EXPECT_EQ(e.pending_outputs(), 0u);
}

TEST_F(H264EncoderTest, SequenceHeaderFromAStreamChangeGoesBeforeIdrUntilTheStreamBringsItsOwn) {
  const Bytes header = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const Bytes p = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
  Bytes own = header;
  own.insert(own.end(), idr.begin(), idr.end());
  runtime.script().stream_change_header = header;
  // header is a 16-byte SPS and PPS pair given by the stream change. unit n gives an IDR for
  // frames 1 and 4, the header plus an IDR for frame 3, and a P unit otherwise.
  runtime.script().unit = [&](uint64_t n) { return n == 1 || n == 4 ? idr : n == 3 ? own : p; };
  H264Encoder e = ready();
  ::testing::internal::CaptureStderr();
  std::vector<Bytes> units;
  for (int i = 0; i < 4; ++i) {
    auto u = e.encode_rgb(frame(64, 32));
    ASSERT_TRUE(u) << u.error();
    units.push_back(*u);
  }
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  Bytes with_header = header;
  with_header.insert(with_header.end(), idr.begin(), idr.end());
  // Frame 1's IDR gets the stored header in front, and frame 2's P unit gets nothing.
  EXPECT_EQ(units[0], with_header);
  EXPECT_EQ(units[1], p);
  EXPECT_EQ(units[2], own);
  EXPECT_EQ(units[3], idr) << "an SPS in the stream ends the prepending";
  EXPECT_FALSE(e.sequence_header());
  EXPECT_TRUE(has_line(lines, "[M1] 已从输出媒体类型取到序列头 SPS/PPS（16 字节）"));
  EXPECT_EQ(runtime.count("SetOutputType"), 2u) << "the changed type is set again";
}

// A 4096-byte header is not stored and a 4095-byte one is. With no available type, the type is not
// set again and no header is stored. A failing re-set is reported and the header still kept.
TEST_F(H264EncoderTest, StreamChangeEdgeCases) {
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  struct Case {
    const char* name;
    size_t header_size;
    const char* failing;
    bool stored;
    std::string line;
  };
  const Case cases[] = {
      {"4096-byte header is not stored", 4096, nullptr, false, ""},
      {"4095-byte header is stored", 4095, nullptr, true, "[M1] 已从输出媒体类型取到序列头 SPS/PPS（4095 字节）"},
      {"no available type: next pass", 16, "get_output_available_type", false, ""},
      {"re-setting the type fails: goes on", 16, "reset_output_type", true,
       "[M1] STREAM_CHANGE 后重设输出类型失败（继续）：" + kBoomText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    FakeTransformScript s;
    s.stream_change_header = Bytes(c.header_size, 0x11);
    s.unit = [&](uint64_t) { return idr; };
    if (c.failing) s.failures[c.failing] = kBoom;
    FakeMediaRuntime rt(clock, s);
    ::testing::internal::CaptureStderr();
    auto e = H264Encoder::create(8, 8, 30, 2'000'000, {&rt, &clock});
    ASSERT_TRUE(e);
    auto u = e->encode_rgb(frame(8, 8));
    auto lines = split_lines(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(u) << u.error();
    // A stored header adds to the 8-byte IDR, so 4095 + 8 = 4103.
    EXPECT_EQ(u->size(), c.stored ? c.header_size + idr.size() : idr.size());
    // SetOutputType runs once at creation and once more after the stream change, unless getting
    // the available type failed.
    EXPECT_EQ(rt.count("SetOutputType"), c.failing && std::string(c.failing) == "get_output_available_type" ? 1u : 2u);
    if (!c.line.empty()) {
      EXPECT_TRUE(has_line(lines, c.line));
    }
  }
}

// Length-prefixed transform output is rewritten with start codes. The first-output report shows
// the raw bytes, so it says false.
TEST_F(H264EncoderTest, LengthPrefixedOutputComesBackAsAnnexB) {
  runtime.script().length_prefixed = true;
  H264Encoder e = ready();
  ::testing::internal::CaptureStderr();
  auto u1 = e.encode_rgb(frame(64, 32));
  auto lines = split_lines(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(u1);
  EXPECT_EQ(*u1, testing::fake_unit(1));
  EXPECT_EQ(count_prefix(lines, "[M1][诊断]"), 1u);
  EXPECT_TRUE(lines.back().ends_with("是否以 00 00 00 01 开头(Annex-B)=false")) << lines.back();
}

// After a move the source has no transform, so encode_rgb and drain_output both fail with the
// not-initialised text. The runtime stays started because the moved-to encoder is still alive.
TEST_F(H264EncoderTest, MovedFromEncoderIsNotInitialised) {
  H264Encoder e = ready();
  H264Encoder other = std::move(e);
  auto unit = e.encode_rgb(frame(64, 32));  // NOLINT(bugprone-use-after-move): the point of the test
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error(), "编码器未初始化");
  Bytes out;
  auto drained = e.drain_output(out);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), "编码器未初始化");
  EXPECT_EQ(runtime.started(), 1);
  EXPECT_EQ(runtime.shut_down(), 0) << "the moved-to encoder still owns the runtime start";
}

}  // namespace
}  // namespace tessarin
