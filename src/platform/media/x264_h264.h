// The software H.264 transform: x264 through libavcodec, tuned for latency (ultrafast, zero
// latency). Never a hardware transform; only tests and the test build register it.
#pragma once

#include "platform/media/transform_registry.h"

namespace tessarin::media {

TransformEntry x264_transform_entry();

}  // namespace tessarin::media
