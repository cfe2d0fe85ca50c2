// Which OpenGL renderers draw on the CPU: the windows are drawn in software there.
#include "platform/drawing.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tessarin {
namespace {

// A renderer counts as software when its string names a CPU rasterizer in any letter case, or is
// empty or only blanks; hardware drivers whose strings mention LLVM must still count as hardware,
// so a bare LLVM match is not enough.
TEST(DrawingTest, CpuRasterizersAndNoOpenGlCountAsSoftware) {
  struct Case {
    std::string_view renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Mesa X11 swrast", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"LLVMPIPE (LLVM 11.0.1, 128 bits)", true},
      {"", true},
      {"  ", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"virgl (ANGLE (Intel, Mesa Intel(R) Xe Graphics (TGL GT2), OpenGL 4.6))", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
  };
  // The renderer is quoted in the failure message so empty and blank strings stay visible.
  for (const Case& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << "\"" << c.renderer << "\"";
}

}  // namespace
}  // namespace tessarin
