// Every X11 header the platform layer uses, included in one place. Xlib defines `Status` as a
// macro, which would swallow our own Status type; it is undone here, after the last X header,
// and the X code spells the server's status type as XStatus.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#undef Status
using XStatus = int;
