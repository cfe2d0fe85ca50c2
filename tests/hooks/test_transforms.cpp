// Test build only: with TESSARIN_TEST_H264=x264 in the environment, the x264 software encoder
// answers the hardware-encoder enumeration, so end-to-end suites can run the H.264 path on a
// machine without a GPU encoder. Without the variable the test build lists exactly what the
// release build lists. The release program is linked without this file.
#include <cstdlib>
#include <string_view>

#include "platform/media/transform_registry.h"
#include "platform/media/x264_h264.h"

void tessarin_test_register_transforms(tessarin::media::TransformRegistry& registry) {
  const char* which = std::getenv("TESSARIN_TEST_H264");
  if (which == nullptr || std::string_view(which) != "x264") return;
  registry.add(tessarin::media::x264_transform_entry());
  registry.let_software_stand_in_for_hardware(true);
}
