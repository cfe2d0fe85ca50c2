// Decodes the JPEG frames the capture code sends, with TurboJPEG: size, chroma subsampling and
// RGB pixels, and the colour of a pixel.
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tessarin::testing {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  int subsampling = -1;  // TJSAMP_*
  std::vector<uint8_t> rgb;

  struct Rgb {
    int r, g, b;
  };
  Rgb at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

inline std::optional<DecodedJpeg> decode_jpeg(std::span<const uint8_t> bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  DecodedJpeg out;
  int colorspace = 0;
  if (!handle || bytes.size() < 2 || bytes[0] != 0xff ||
      tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &out.width, &out.height, &out.subsampling,
                          &colorspace) != 0)
    return std::nullopt;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB,
                    0) != 0)
    return std::nullopt;
  return out;
}

// Whether two colours are within `tolerance` in every channel.
inline bool near(DecodedJpeg::Rgb got, int r, int g, int b, int tolerance = 12) {
  return std::abs(got.r - r) <= tolerance && std::abs(got.g - g) <= tolerance && std::abs(got.b - b) <= tolerance;
}

}  // namespace tessarin::testing
