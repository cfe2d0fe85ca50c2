// The choice of how the windows are drawn, made once the Qt application exists and before the
// first window (see platform/drawing.h).
#pragma once

namespace tessarin::shell {

// Draws the windows in software where the display's OpenGL rasterizes on the CPU or none can be
// made; leaves them on the GPU elsewhere. A scene graph backend chosen through the environment
// (QT_QUICK_BACKEND) stands. Logs what it chose.
void choose_drawing();

}  // namespace tessarin::shell
