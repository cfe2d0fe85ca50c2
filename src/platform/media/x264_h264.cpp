#include "platform/media/x264_h264.h"

#include "platform/media/av_h264_transform.h"

namespace tessarin::media {

TransformEntry x264_transform_entry() {
  TransformEntry e;
  e.name = "x264 H.264（软件）";
  e.category = Category::VideoEncoder;
  e.hardware = false;
  e.input = {Guid::Video, Guid::Nv12};
  e.output = {Guid::Video, Guid::H264};
  e.make = [] {
    return std::make_shared<AvH264Activate>(
        AvEncoderSpec{"libx264", "", {{"preset", "ultrafast"}, {"tune", "zerolatency"}}});
  };
  return e;
}

}  // namespace tessarin::media
