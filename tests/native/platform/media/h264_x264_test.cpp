// The libavcodec transforms: the encoder over the real x264 transform (units decode to the
// frame's picture, carry SPS, PPS and IDR first, and say they are full-range BT.601), the
// transform's own drain and restart, a VA-API transform whose render node cannot be opened, and
// the registry rules for software transforms.
#include <gtest/gtest.h>

#include "h264/annexb.h"
#include "h264/h264.h"
#include "h264/h264_probe.h"
#include "platform/media/av_h264_transform.h"
#include "platform/media/transform_registry.h"
#include "platform/media/vaapi_h264.h"
#include "platform/media/x264_h264.h"
#include "support/h264_decode.h"

namespace tessarin {
namespace {

using namespace media;

// A registry holding only the x264 entry; the flag decides whether that software entry also
// answers enumerations that ask for hardware.
std::shared_ptr<TransformRegistry> x264_registry(bool stand_in) {
  auto r = std::make_shared<TransformRegistry>();
  r->add(x264_transform_entry());
  r->let_software_stand_in_for_hardware(stand_in);
  return r;
}

// The hardware flags exclude software entries unless the registry allows them; flags of 0 list
// x264 regardless. Input and output types must match in their own order, so swapping NV12 and
// H.264 lists nothing even when allowed.
TEST(TransformRegistry, SoftwareAnswersHardwareEnumerationsOnlyWhenAllowed) {
  const TypeInfo nv12{Guid::Video, Guid::Nv12}, h264{Guid::Video, Guid::H264};
  EXPECT_FALSE(x264_transform_entry().hardware);
  EXPECT_EQ(x264_registry(false)->enumerate(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter, nv12, h264).size(), 0u);
  EXPECT_EQ(x264_registry(false)->enumerate(Category::VideoEncoder, 0, nv12, h264).size(), 1u);
  EXPECT_EQ(x264_registry(true)->enumerate(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter, nv12, h264).size(), 1u);
  EXPECT_EQ(x264_registry(true)->enumerate(Category::VideoEncoder, kEnumHardware, h264, nv12).size(), 0u)
      << "types must match";
}

// The production registry lists one entry per VA-API encoder found on this machine, then x264
// last, so the count is hardware + 1 even where there is no GPU encoder.
TEST(TransformRegistry, ProductionRegistryOffersX264AfterThisMachinesHardwareEncoders) {
  // The encoder's own enumeration, on every machine: this machine's VA-API encoders (if any)
  // first, then x264, which must be there so that H.264 is sent without a GPU encoder.
  const TypeInfo nv12{Guid::Video, Guid::Nv12}, h264{Guid::Video, Guid::H264};
  const auto listed = production_registry()->enumerate(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter, nv12, h264);
  // May be zero on a machine without usable VA-API encoders; the loop below then checks nothing.
  const size_t hardware = vaapi_h264_entries().size();
  ASSERT_EQ(listed.size(), hardware + 1);
  for (size_t i = 0; i < hardware; ++i) EXPECT_TRUE(listed[i]->is_hardware()) << listed[i]->friendly_name();
  EXPECT_FALSE(listed.back()->is_hardware());
  EXPECT_EQ(listed.back()->friendly_name(), x264_transform_entry().name);
  // What is listed last really encodes.
  auto transform = listed.back()->activate_object();
  // Checks both that activation succeeded and that the transform it gave is not null.
  ASSERT_TRUE(transform && *transform);
}

// A GPU encoder this machine may not have: listed like a VA-API entry, never activated here.
TransformEntry fake_hardware_entry(const std::string& name) {
  // Activation always fails with NotImpl, so only the friendly name and the hardware flag of this
  // entry can matter to the listing and the probe below.
  struct Listed final : Activate {
    explicit Listed(std::string n) : name(std::move(n)) {}
    MediaResult<std::shared_ptr<Transform>> activate_object() override { return media_fail(hr::NotImpl); }
    std::string friendly_name() const override { return name; }
    bool is_hardware() const override { return true; }
    std::string name;
  };
  TransformEntry e;
  e.name = name;
  e.hardware = true;
  e.input = {Guid::Video, Guid::Nv12};
  e.output = {Guid::Video, Guid::H264};
  // The name is captured by value, so each activate object made later carries its own copy.
  e.make = [name] { return std::make_shared<Listed>(name); };
  return e;
}

// Hardware encoders come before x264 whatever order they were registered in, and keep their own
// order among themselves, so the encoder and the probe take a GPU encoder where there is one.
TEST(TransformRegistry, HardwareEncodersAreListedBeforeX264InAnyRegistrationOrder) {
  const TypeInfo nv12{Guid::Video, Guid::Nv12}, h264{Guid::Video, Guid::H264};
  const std::string x264 = x264_transform_entry().name;
  // x264 registered last, first and in the middle; the listing must be the same for all three.
  const std::vector<std::vector<std::string>> orders = {
      {"VA-API A", "VA-API B", x264},
      {x264, "VA-API A", "VA-API B"},
      {"VA-API A", x264, "VA-API B"},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::Message() << "registered: " << order[0] << ", " << order[1] << ", " << order[2]);
    auto registry = std::make_shared<TransformRegistry>();
    for (const std::string& name : order) registry->add(name == x264 ? x264_transform_entry() : fake_hardware_entry(name));
    // Allowed here so x264 also shows up under the hardware flags and its position can be checked.
    registry->let_software_stand_in_for_hardware(true);
    // Both the hardware-filtered and the unfiltered enumeration must give hardware first, in
    // registration order.
    for (const uint32_t flags : {kEnumHardware | kEnumSortAndFilter, 0u}) {
      std::vector<std::string> listed;
      for (const auto& a : registry->enumerate(Category::VideoEncoder, flags, nv12, h264)) listed.push_back(a->friendly_name());
      EXPECT_EQ(listed, (std::vector<std::string>{"VA-API A", "VA-API B", x264})) << "flags " << flags;
    }
    SystemMediaRuntime runtime(registry);
    // The probe takes the first listed entry, so it must report the first hardware encoder and its
    // hardware flag.
    const auto found = probe_h264_encoder(runtime);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "VA-API A");
    EXPECT_TRUE(found->hardware);
  }
}

// A 321 × 181 frame is encoded at 322 × 182, since 4:2:0 chroma needs even sizes; decoded output
// is compared against the source picture.
TEST(H264X264, UnitsDecodeToTheFramesPictureInFullRangeBt601) {
  SystemMediaRuntime runtime(x264_registry(true));
  const uint32_t w = 321, h = 181;  // odd: the encoder works on 322 × 182
  ::testing::internal::CaptureStderr();
  {
    // The encoder lives in this inner block, so it is destroyed and the runtime shut down before
    // the counts are compared at the end.
    auto encoder = H264Encoder::create(w, h, 30, 2'000'000, {&runtime, &H264Clock::system()});
    ASSERT_TRUE(encoder) << encoder.error();
    testing::H264TestDecoder decoder;
    for (uint32_t i = 0; i < 10; ++i) {
      SCOPED_TRACE(::testing::Message() << "frame " << i);
      auto picture = testing::test_picture(w, h, i * 3);
      // Every other frame comes as the capture hands it: NV12 in memory lent to libavcodec, which
      // must have let go of it by the time the unit is out (else the memory comes back copied).
      std::vector<uint8_t> nv12 = testing::test_picture_nv12(w, h, i * 3);
      const uint8_t* lent = nv12.data();
      // Odd frames go in as NV12, even ones as RGB, so both input paths feed one stream; i * 3
      // shifts the picture each frame.
      auto unit = i % 2 ? encoder->encode_nv12(nv12) : encoder->encode_rgb(picture);
      ASSERT_TRUE(unit) << unit.error();
      if (i % 2) {
        EXPECT_EQ(nv12.data(), lent) << "the frame's memory came back, not a copy";
        EXPECT_EQ(nv12, testing::test_picture_nv12(w, h, i * 3));
      }
      ASSERT_FALSE(unit->empty()) << "a zero-latency encoder gives every frame at once";
      // Each unit must start with the four-byte Annex B start code.
      ASSERT_EQ((std::vector<uint8_t>(unit->begin(), unit->begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
      if (i == 0) {
        // The first unit carries SPS (7), PPS (8) and an IDR slice (5), so a decoder can start
        // from it.
        EXPECT_TRUE(contains_nal_type(*unit, 7));
        EXPECT_TRUE(contains_nal_type(*unit, 8));
        EXPECT_TRUE(contains_nal_type(*unit, 5));
      }
      auto decoded = decoder.decode(*unit);
      ASSERT_EQ(decoded.size(), 1u);
      const auto& d = decoded[0];
      EXPECT_EQ(d.width, 322);
      EXPECT_EQ(d.height, 182);
      // JPEG range is full range and SMPTE 170M is the BT.601 matrix, which the unit's headers
      // must state.
      EXPECT_EQ(d.range, AVCOL_RANGE_JPEG);
      EXPECT_EQ(d.matrix, AVCOL_SPC_SMPTE170M);
      // Only frame 0 is a key frame; none of the following nine brings another IDR.
      EXPECT_EQ(d.key, i == 0);
      EXPECT_LT(testing::mean_abs_rgb_error(picture, d.rgba, w, h, w, d.width), 4.0);
    }
  }
  ::testing::internal::GetCapturedStderr();
  // Every runtime start must be matched by a shutdown, and every COM initialization by an
  // uninitialization.
  EXPECT_EQ(runtime.counts().started.load(), runtime.counts().shut_down.load());
  EXPECT_EQ(runtime.counts().com_initialized.load(), runtime.counts().com_uninitialized.load());
}

TEST(H264X264, EncoderCanBeReplacedMidStreamOnOneThread) {
  SystemMediaRuntime runtime(x264_registry(true));
  ::testing::internal::CaptureStderr();
  // Two encoders of different sizes, one after the other on this thread; each must decode at its
  // own width.
  for (auto [w, h] : {std::pair{64u, 48u}, std::pair{96u, 64u}}) {
    auto encoder = H264Encoder::create(w, h, 25, 2'000'000, {&runtime, &H264Clock::system()});
    ASSERT_TRUE(encoder) << encoder.error();
    auto unit = encoder->encode_rgb(testing::test_picture(w, h));
    ASSERT_TRUE(unit) << unit.error();
    testing::H264TestDecoder decoder;
    auto decoded = decoder.decode(*unit);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, static_cast<int>(w));
  }
  ::testing::internal::GetCapturedStderr();
  // Exactly two starts and two shutdowns: the first encoder is gone before the second is made.
  EXPECT_EQ(runtime.counts().started.load(), 2);
  EXPECT_EQ(runtime.counts().shut_down.load(), 2);
}

TEST(H264X264, DrainGivesOutHeldUnitsAndTheNextInputStartsAFreshStream) {
  auto transform = x264_transform_entry().make()->activate_object();
  ASSERT_TRUE(transform && *transform);
  Transform& t = **transform;
  // Builds a 64 × 48, 30 fps, 1 Mbit/s video type of the given subtype.
  auto type = [](Guid subtype) {
    auto m = std::make_shared<MediaType>();
    (void)m->set_guid(TypeKey::MajorType, Guid::Video);
    (void)m->set_guid(TypeKey::Subtype, subtype);
    (void)m->set_uint64(TypeKey::FrameSize, pack_pair(64, 48));
    (void)m->set_uint32(TypeKey::AvgBitrate, 1'000'000);
    (void)m->set_uint64(TypeKey::FrameRate, pack_pair(30, 1));
    return m;
  };
  // The transform needs its output type before its input type; the other order fails with
  // TypeNotSet.
  EXPECT_EQ(t.set_input_type(0, type(Guid::Nv12), 0).error().code, hr::TypeNotSet) << "output type first";
  ASSERT_TRUE(t.set_output_type(0, type(Guid::H264), 0));
  ASSERT_TRUE(t.set_input_type(0, type(Guid::Nv12), 0));

  auto input = [] {
    // 64 × 48 × 3 / 2 = 4608 bytes is one NV12 frame: 3072 luma bytes and 1536 chroma bytes, all
    // filled with 90.
    auto buffer = std::make_shared<MediaBuffer>(64 * 48 * 3 / 2);
    auto locked = buffer->lock();
    std::fill(locked->data, locked->data + locked->max_length, uint8_t{90});
    (void)buffer->unlock();
    (void)buffer->set_current_length(64 * 48 * 3 / 2);
    auto sample = std::make_shared<Sample>();
    (void)sample->add_buffer(buffer);
    return sample;
  };
  // Every unit the transform gives until it needs input, joined.
  auto collect = [&] {
    std::vector<uint8_t> out;
    for (;;) {
      // Each call gets a fresh sample with a 1 MiB buffer. The loop ends on the first failure,
      // which must be NeedMoreInput.
      OutputDataBuffer slot;
      slot.sample = std::make_shared<Sample>();
      (void)slot.sample->add_buffer(std::make_shared<MediaBuffer>(1 << 20));
      uint32_t status = 0;
      auto r = t.process_output(0, std::span<OutputDataBuffer>(&slot, 1), status);
      if (!r) {
        EXPECT_EQ(r.error().code, hr::NeedMoreInput);
        return out;
      }
      auto b = *slot.sample->buffer_by_index(0);
      auto l = b->lock();
      out.insert(out.end(), l->data, l->data + l->current_length);
      (void)b->unlock();
    }
  };

  ASSERT_TRUE(t.process_input(0, input(), 0));
  // A drain after one input makes the transform give up what it holds, so the IDR unit comes out
  // before any further input.
  ASSERT_TRUE(t.process_message(Message::CommandDrain, 0));
  auto first = collect();
  EXPECT_TRUE(contains_nal_type(first, 5));
  // After a drain the transform takes input again, and its next output starts a new stream with
  // SPS and an IDR slice.
  ASSERT_TRUE(t.process_input(0, input(), 0)) << "input is taken again after a drain";
  auto again = collect();
  EXPECT_TRUE(contains_nal_type(again, 7)) << "a fresh stream starts with its SPS";
  EXPECT_TRUE(contains_nal_type(again, 5));
}

// A VA-API entry whose render node cannot be opened: creation fails, and its error chains the
// stage messages with the node path, then ends with a code in parentheses.
TEST(H264Vaapi, AnUnusableRenderNodeFailsCreationWithTheBackendsReason) {
  auto registry = std::make_shared<TransformRegistry>();
  TransformEntry entry;
  entry.name = "VA-API H.264（/dev/dri/renderD199）";
  entry.hardware = true;
  entry.input = {Guid::Video, Guid::Nv12};
  entry.output = {Guid::Video, Guid::H264};
  // The spec names the libavcodec encoder, the render node to open, and encoder options.
  entry.make = [] {
    return std::make_shared<AvH264Activate>(AvEncoderSpec{"h264_vaapi", "/dev/dri/renderD199", {{"async_depth", "1"}}});
  };
  registry->add(entry);
  SystemMediaRuntime runtime(registry);
  ::testing::internal::CaptureStderr();
  auto encoder = H264Encoder::create(64, 48, 30, 2'000'000, {&runtime, &H264Clock::system()});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(encoder);
  const std::string prefix = "设置 H.264 媒体类型失败：SetInputType(NV12) 失败：打开 /dev/dri/renderD199 失败：";
  EXPECT_TRUE(encoder.error().starts_with(prefix)) << encoder.error();
  EXPECT_TRUE(encoder.error().ends_with(" (0x80004005)")) << encoder.error();
  // Even a failed creation shuts down every runtime it started.
  EXPECT_EQ(runtime.counts().started.load(), runtime.counts().shut_down.load());
}

}  // namespace
}  // namespace tessarin
