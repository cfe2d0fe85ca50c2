#include "capture/jpeg_encoder.h"

#include <turbojpeg.h>

#include <fmt/format.h>

namespace tessarin {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {
  buffer_ = tjAlloc(kInitialCapacity);
  if (buffer_) capacity_ = kInitialCapacity;
}

JpegEncoder::~JpegEncoder() {
  tjFree(buffer_);
  if (handle_) tjDestroy(handle_);
}

Result<std::span<const uint8_t>> JpegEncoder::encode_rgb(const uint8_t* rgb, uint32_t width, uint32_t height,
                                                         int quality) {
  if (!handle_) return fail("TurboJPEG could not be initialised");
  const int subsampling = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  // In: the buffer's capacity; out: the JPEG's length. TurboJPEG grows the buffer when needed.
  unsigned long size = capacity_;
  const int rc = tjCompress2(handle_, rgb, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                             &buffer_, &size, subsampling, quality, 0);
  if (rc != 0) {
    // A failed call may still have replaced the buffer; keep what it left.
    capacity_ = buffer_ ? std::max(capacity_, size) : 0;
    return fail(tjGetErrorStr2(handle_));
  }
  capacity_ = std::max(capacity_, size);
  return std::span<const uint8_t>(buffer_, size);
}

}  // namespace tessarin
