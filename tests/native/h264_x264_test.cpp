// The encoder over the real x264 transform: the units decode to the frame's picture, carry SPS,
// PPS and IDR first, and say they are full-range BT.601. The registry rules for software
// transforms are checked here too.
#include <gtest/gtest.h>

#include "annexb.h"
#include "h264.h"
#include "h264_decode.h"
#include "platform/transform_registry.h"
#include "platform/x264_h264.h"

namespace tessarin {
namespace {

using namespace media;

// Builds a registry holding only the x264 entry. Because that entry is not hardware, stand_in
// decides whether it may answer enumerations that ask for hardware, and the encoder tests below
// pass true.
std::shared_ptr<TransformRegistry> x264_registry(bool stand_in) {
  auto r = std::make_shared<TransformRegistry>();
  r->add(x264_transform_entry());
  r->let_software_stand_in_for_hardware(stand_in);
  return r;
}

TEST(TransformRegistry, SoftwareAnswersHardwareEnumerationsOnlyWhenAllowed) {
  const TypeInfo nv12{Guid::Video, Guid::Nv12}, h264{Guid::Video, Guid::H264};
  EXPECT_FALSE(x264_transform_entry().hardware);
  EXPECT_EQ(x264_registry(false)->enumerate(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter, nv12, h264).size(), 0u);
  EXPECT_EQ(x264_registry(false)->enumerate(Category::VideoEncoder, 0, nv12, h264).size(), 1u);
  EXPECT_EQ(x264_registry(true)->enumerate(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter, nv12, h264).size(), 1u);
  EXPECT_EQ(x264_registry(true)->enumerate(Category::VideoEncoder, kEnumHardware, h264, nv12).size(), 0u)
      << "types must match";
}

// Every entry of the production registry must be flagged as hardware.
TEST(TransformRegistry, ProductionRegistryHoldsNoSoftwareTransform) {
  for (const auto& e : production_registry()->entries()) EXPECT_TRUE(e.hardware) << e.name;
}

TEST(H264X264, UnitsDecodeToTheFramesPictureInFullRangeBt601) {
  SystemMediaRuntime runtime(x264_registry(true));
  // The decoded frame comes back at the even-rounded size, 322 × 182, which is checked below.
  const uint32_t w = 321, h = 181;  // odd: the encoder works on 322 × 182
  ::testing::internal::CaptureStderr();
  {
    auto encoder = H264Encoder::create(w, h, 30, 2'000'000, {&runtime, &H264Clock::system()});
    ASSERT_TRUE(encoder) << encoder.error();
    testing::H264TestDecoder decoder;
    for (uint32_t i = 0; i < 10; ++i) {
      SCOPED_TRACE(::testing::Message() << "frame " << i);
      auto picture = testing::test_picture(w, h, i * 3);
      auto unit = encoder->encode_rgb(picture);
      ASSERT_TRUE(unit) << unit.error();
      ASSERT_FALSE(unit->empty()) << "a zero-latency encoder gives every frame at once";
      // Each unit begins with the four-byte Annex B start code 00 00 00 01.
      ASSERT_EQ((std::vector<uint8_t>(unit->begin(), unit->begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
      if (i == 0) {
        // NAL unit types 7, 8 and 5 are the SPS, the PPS and an IDR slice, and all three must be
        // in the first unit.
        EXPECT_TRUE(contains_nal_type(*unit, 7));
        EXPECT_TRUE(contains_nal_type(*unit, 8));
        EXPECT_TRUE(contains_nal_type(*unit, 5));
      }
      auto decoded = decoder.decode(*unit);
      ASSERT_EQ(decoded.size(), 1u);
      const auto& d = decoded[0];
      EXPECT_EQ(d.width, 322);
      EXPECT_EQ(d.height, 182);
      // AVCOL_RANGE_JPEG is FFmpeg's name for full range, and AVCOL_SPC_SMPTE170M is the BT.601
      // matrix.
      EXPECT_EQ(d.range, AVCOL_RANGE_JPEG);
      EXPECT_EQ(d.matrix, AVCOL_SPC_SMPTE170M);
      // Only the first of the ten frames may be a key frame.
      EXPECT_EQ(d.key, i == 0);
      EXPECT_LT(testing::mean_abs_rgb_error(picture, d.rgba, w, h, w, d.width), 4.0);
    }
  }
  ::testing::internal::GetCapturedStderr();
  // Once the encoder has been destroyed at the end of the inner scope, every runtime start must be
  // matched by a shutdown and every COM initialisation by an uninitialisation.
  EXPECT_EQ(runtime.counts().started.load(), runtime.counts().shut_down.load());
  EXPECT_EQ(runtime.counts().com_initialized.load(), runtime.counts().com_uninitialized.load());
}

TEST(H264X264, EncoderCanBeReplacedMidStreamOnOneThread) {
  SystemMediaRuntime runtime(x264_registry(true));
  ::testing::internal::CaptureStderr();
  // Two encoders of different sizes are created in turn on the same thread, and each unit decodes
  // at its own encoder's width.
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
  // Each of the two encoders started the runtime once and shut it down once.
  EXPECT_EQ(runtime.counts().started.load(), 2);
  EXPECT_EQ(runtime.counts().shut_down.load(), 2);
}

}  // namespace
}  // namespace tessarin
