// JPEG encoding of packed RGB images with TurboJPEG at the library's defaults (baseline, standard
// Huffman tables, accurate DCT). Chroma is subsampled 2 × 2 below quality 90 and kept whole from
// 90 up. The output buffer is kept between frames and only grows, starting at 320 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace tessarin {

class JpegEncoder {
 public:
  static constexpr size_t kInitialCapacity = 0x50000;

  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // `quality` 1..100. The bytes stay valid until the next call.
  Result<std::span<const uint8_t>> encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle; null when TurboJPEG could not start
  unsigned char* buffer_ = nullptr;
  unsigned long capacity_ = 0;
};

}  // namespace tessarin
