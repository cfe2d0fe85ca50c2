// The encoder probe behind `detect_h264_encoder`: whether a hardware H.264 encoder that takes
// NV12 is registered. Enumerates only; never creates an encoder.
#pragma once

#include "platform/media/media_runtime.h"

namespace tessarin {

// Runs the probe on its own short-lived thread and waits for it; false when that thread cannot
// be started or ends without an answer.
bool detect_h264_encoder(media::MediaRuntime& runtime = media::system_media_runtime());

// The probe itself, on the calling thread.
bool probe_hw_h264(media::MediaRuntime& runtime = media::system_media_runtime());

}  // namespace tessarin
