// Test build only: TESSARIN_TEST_H264 in the environment replaces this machine's H.264 encoders,
// so end-to-end suites can choose the road whatever the machine has:
//   none  no encoder at all (the capture falls back to JPEG, as on a machine without libx264),
//   fail  one software encoder that cannot be opened (creation fails: the JPEG fallback),
//   x264  the x264 software encoder alone (no GPU encoder, even where one exists).
// Without the variable the test build lists exactly what the release build lists. The release
// program is linked without this file.
#include <cstdlib>
#include <string_view>

#include "platform/media/av_h264_transform.h"
#include "platform/media/transform_registry.h"
#include "platform/media/x264_h264.h"

void tessarin_test_register_transforms(tessarin::media::TransformRegistry& registry) {
  using namespace tessarin::media;
  const char* which = std::getenv("TESSARIN_TEST_H264");
  if (which == nullptr) return;
  const std::string_view choice(which);
  if (choice != "none" && choice != "fail" && choice != "x264") return;
  registry.clear();
  if (choice == "x264") registry.add(x264_transform_entry());
  if (choice == "fail") {
    TransformEntry broken = x264_transform_entry();
    broken.name = "failing H.264 encoder (test build)";
    broken.make = [] { return std::make_shared<AvH264Activate>(AvEncoderSpec{"no-such-h264-encoder", "", {}, "failing", false}); };
    registry.add(std::move(broken));
  }
}
