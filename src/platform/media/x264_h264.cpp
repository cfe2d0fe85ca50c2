#include "platform/media/x264_h264.h"

#include "platform/media/av_h264_transform.h"

namespace tessarin::media {

// The settings, chosen by measuring libx264 on 300 frames of a moving 1920×1080 and 2560×1440
// picture (NV12, 9.3 Mbit/s, keyframe every 60), per frame, on an 8-core machine shared with
// other builds:
// - preset ultrafast: superfast took 2.2-2.5× the CPU (13.6-16.4 ms against 6.1-6.6 ms a frame
//   at 1080p) and 2-3× the time to a unit; veryfast 3×. At screen bitrates the picture it gives
//   is good enough, and any slower preset eats the frame budget of 1440p at 30 fps.
// - tune zerolatency: no lookahead, no B-frames, no frame threads, so every frame gives its
//   unit at once (the worker's contract: one frame in, one unit out) and a still screen's
//   frames are nearly all skipped macroblocks.
// - threads 1: sliced threads did not shorten the time to a unit measurably under load (1440p:
//   8-13 ms with one thread, 8-13 ms with two, 8-10 ms with four, three runs each) while they
//   cost 10-40 % more CPU; end to end (bench/glass, route C, 20 changes each, same run) four
//   threads gave a median of 48.3 ms at 1080p and 69.6 ms at 1440p against 42.9 ms and 69.2 ms
//   with one. The encoder also shares the machine with the page's renderer, which is better off
//   with the cores. One thread keeps a 1440p frame well within 33 ms.
// - rate control: the average bitrate the worker asks for (the caller's option or 15 % of
//   pixels × fps), no VBV: over a loopback or LAN link the units of a change may be large for a
//   frame, and clamping them would cost the picture for no gain in latency here.
TransformEntry x264_transform_entry() {
  TransformEntry e;
  e.name = "x264 H.264（软件）";
  e.category = Category::VideoEncoder;
  e.hardware = false;
  e.input = {Guid::Video, Guid::Nv12};
  e.output = {Guid::Video, Guid::H264};
  e.make = [name = e.name] {
    return std::make_shared<AvH264Activate>(AvEncoderSpec{
        "libx264", "", {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"threads", "1"}}, name, false});
  };
  return e;
}

}  // namespace tessarin::media
