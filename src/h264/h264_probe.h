// The encoder probe behind `detect_h264_encoder`: whether an H.264 encoder that takes NV12
// answers the encoder's own enumeration, so the answer is about the very transform the worker
// would create (a GPU encoder, or the x264 software transform after it). Enumerates only; never
// creates an encoder.
#pragma once

#include <optional>
#include <string>

#include "platform/media/media_runtime.h"

namespace tessarin {

// The transform the encoder would take first.
struct H264EncoderFound {
  std::string name;
  bool hardware = false;
};

// The probe's log line: which encoder the host will use, hardware or software, or none.
std::string h264_probe_log_line(const std::optional<H264EncoderFound>& found);

// The probe on the calling thread, naming what it found; nullopt when nothing answers.
std::optional<H264EncoderFound> probe_h264_encoder(media::MediaRuntime& runtime = media::system_media_runtime());

// Runs the probe on its own short-lived thread and waits for it, and logs which encoder it found;
// false when that thread cannot be started or ends without an answer.
bool detect_h264_encoder(media::MediaRuntime& runtime = media::system_media_runtime());

// The probe itself, on the calling thread.
bool probe_hw_h264(media::MediaRuntime& runtime = media::system_media_runtime());

}  // namespace tessarin
