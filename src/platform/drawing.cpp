#include "platform/drawing.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace tessarin {

bool is_software_renderer(std::string_view gl_renderer) {
  std::string name(gl_renderer);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (name.find_first_not_of(" \t") == std::string::npos) return true;
  // Mesa's CPU rasterizers (llvmpipe, softpipe, the classic swrast and its generic "Software
  // Rasterizer" name) and Chromium's SwiftShader.
  static constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"};
  return std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view s) { return name.find(s) != std::string::npos; });
}

}  // namespace tessarin
