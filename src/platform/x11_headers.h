// The X headers this layer uses, without the macros that collide with our own names (Xlib
// defines Status as int). Include this instead of the X headers themselves.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#undef Status
