// The software H.264 transform: x264 through libavcodec, set up for a live screen (see the .cpp
// for the settings and why). Never a hardware transform; the production registry offers it after
// every hardware one.
#pragma once

#include "platform/media/transform_registry.h"

namespace tessarin::media {

TransformEntry x264_transform_entry();

}  // namespace tessarin::media
