// An H.264 encoder transform over a libavcodec encoder: synchronous, caller-provided output
// samples, SPS/PPS carried in the stream in front of every IDR. Software encoders take the NV12
// samples directly; VA-API encoders get them uploaded to a surface of the render node first.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/media/media_transform.h"

namespace tessarin::media {

struct AvEncoderSpec {
  std::string codec;   // libavcodec encoder name
  std::string device;  // VA-API render node; empty for a software encoder
  std::vector<std::pair<std::string, std::string>> options;  // the encoder's private options
  std::string name;    // the registry entry's name, for the log
  bool hardware = false;
};

// Creates transforms of one spec.
class AvH264Activate : public Activate {
 public:
  explicit AvH264Activate(AvEncoderSpec spec) : spec_(std::move(spec)) {}
  MediaResult<std::shared_ptr<Transform>> activate_object() override;
  std::string friendly_name() const override { return spec_.name; }
  bool is_hardware() const override { return spec_.hardware; }

 private:
  AvEncoderSpec spec_;
};

}  // namespace tessarin::media
