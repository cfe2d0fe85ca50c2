// The default window icon: loaded once from the program's embedded icon resource at the size the
// system asks for icons, the way a Windows program loads its own icon group.
#pragma once

#include <optional>
#include <span>

#include "context/app_context.h"
#include "context/context_tables.h"

namespace tessarin {

// The images of one icon resource; an image with no colour pixels is a monochrome icon.
using IconResource = std::span<const generated::IconImage>;

// The size a desktop asks for program icons. X11 has no such setting; this is the size a
// Windows desktop at 100 % scale reports, and the tray and window manager scale from it.
inline constexpr int kSystemIconMetric = 32;

// Picks the image that fits `metric_w` x `metric_h` (a metric of 0 or below counts as 32): the
// exact size when present, otherwise the smallest larger one (or the largest there is), scaled
// by area averaging. Colour is read as RGBA; when every alpha is 0 the opacity comes from the
// mask instead. Any failure (no image, a monochrome or malformed image) gives no icon.
std::optional<RgbaImage> load_default_window_icon(IconResource resource, int metric_w,
                                                  int metric_h);

}  // namespace tessarin
