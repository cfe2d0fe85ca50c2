// The hardware H.264 transforms of this machine: one per VA-API render node whose driver can
// encode H.264 from NV12 (4:2:0) surfaces, each an h264_vaapi encoder of libavcodec. A machine
// without such a GPU has none.
#pragma once

#include <string>
#include <vector>

#include "platform/media/transform_registry.h"

namespace tessarin::media {

// Render nodes (/dev/dri/renderD*) that answer the check; probes the drivers on each call.
std::vector<std::string> vaapi_h264_render_nodes();

std::vector<TransformEntry> vaapi_h264_entries();

}  // namespace tessarin::media
