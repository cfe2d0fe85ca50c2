// How the program's windows are drawn. Where OpenGL is only a software rasterizer (no GPU, or
// none the system lets us use), the web engine's compositor and the windows' scene graph each
// run a GPU emulated on the CPU, and a picture shown costs several times what drawing the
// windows in software outright costs; there the windows are drawn in software.
#pragma once

#include <string_view>

namespace tessarin {

// Whether the OpenGL renderer named by `gl_renderer` (its GL_RENDERER string) rasterizes on the
// CPU. An empty name (no OpenGL context could be made) counts as one: there is no GPU to use.
bool is_software_renderer(std::string_view gl_renderer);

}  // namespace tessarin
