// Test support: decodes an Annex-B H.264 stream with libavcodec and compares pictures, so tests
// check what a viewer would see rather than bytes.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "h264/nv12.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tessarin::testing {

struct DecodedPicture {
  int width = 0, height = 0;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  bool key = false;
  std::vector<uint8_t> rgba;  // width × height × 4, from the decoded 4:2:0 picture
};

class H264TestDecoder {
 public:
  H264TestDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    avcodec_open2(ctx_, codec, nullptr);
  }
  ~H264TestDecoder() { avcodec_free_context(&ctx_); }
  H264TestDecoder(const H264TestDecoder&) = delete;
  H264TestDecoder& operator=(const H264TestDecoder&) = delete;

  // Decodes one access unit; answers the pictures it gave (none when it failed).
  std::vector<DecodedPicture> decode(std::span<const uint8_t> unit) {
    std::vector<DecodedPicture> out;
    AVPacket* pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(unit.size()));
    std::copy(unit.begin(), unit.end(), pkt->data);
    if (avcodec_send_packet(ctx_, pkt) >= 0) drain(out);
    av_packet_free(&pkt);
    return out;
  }

 private:
  void drain(std::vector<DecodedPicture>& out) {
    AVFrame* f = av_frame_alloc();
    while (avcodec_receive_frame(ctx_, f) >= 0) {
      DecodedPicture p;
      p.width = f->width;
      p.height = f->height;
      p.range = f->color_range;
      p.matrix = f->colorspace;
      p.key = f->key_frame;
      p.rgba.resize(size_t(f->width) * f->height * 4);
      // Full-range BT.601 back to RGB (what the encoder's conversion put in).
      for (int y = 0; y < f->height; ++y)
        for (int x = 0; x < f->width; ++x) {
          double Y = f->data[0][y * f->linesize[0] + x];
          double U = f->data[1][(y / 2) * f->linesize[1] + x / 2] - 128.0;
          double V = f->data[2][(y / 2) * f->linesize[2] + x / 2] - 128.0;
          uint8_t* px = &p.rgba[(size_t(y) * f->width + x) * 4];
          px[0] = clamp(Y + 1.402 * V);
          px[1] = clamp(Y - 0.344136 * U - 0.714136 * V);
          px[2] = clamp(Y + 1.772 * U);
          px[3] = 255;
        }
      out.push_back(std::move(p));
      av_frame_unref(f);
    }
    av_frame_free(&f);
  }
  static uint8_t clamp(double v) { return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

  AVCodecContext* ctx_ = nullptr;
};

// Mean absolute difference of R, G and B over the first width × height pixels.
inline double mean_abs_rgb_error(std::span<const uint8_t> a, std::span<const uint8_t> b, int width, int height,
                                 int a_stride_px, int b_stride_px) {
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        sum += std::abs(int(a[(size_t(y) * a_stride_px + x) * 4 + c]) - int(b[(size_t(y) * b_stride_px + x) * 4 + c]));
  return sum / (double(width) * height * 3);
}

// A screen-like test picture: soft gradients, a few flat panels and sharp-edged bars, shifted
// by `phase` so consecutive frames differ a little.
inline std::vector<uint8_t> test_picture(uint32_t w, uint32_t h, uint32_t phase = 0) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      uint32_t xs = x + phase;
      p[0] = static_cast<uint8_t>(xs * 255 / (w + 64));
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>(128 + ((xs / 16 + y / 16) % 2) * 60);
      p[3] = 255;
      if (y > h / 4 && y < h / 2 && xs % 97 < 40) { p[0] = 250; p[1] = 250; p[2] = 240; }
      if (x > w / 2 && y > h * 2 / 3) { p[0] = 30; p[1] = 60; p[2] = 160; }
    }
  return px;
}

// test_picture in NV12, as the capture hands it to the H.264 worker.
inline std::vector<uint8_t> test_picture_nv12(uint32_t w, uint32_t h, uint32_t phase = 0) {
  std::vector<uint8_t> nv12(nv12_size(w, h));
  rgba_to_nv12(test_picture(w, h, phase), w, h, nv12);
  return nv12;
}

}  // namespace tessarin::testing
