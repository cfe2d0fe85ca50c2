// Keeps X protocol errors from ending the process. Xlib's default error handler prints and
// exits; a window that vanishes between two requests is routine for us (a paste target that
// closed), so errors on the displays registered here are recorded and swallowed. Errors on
// other connections go to the handler that was installed before ours, unless that was Xlib's
// default, in which case they are swallowed too. A lost connection of a registered display no
// longer ends the process either: its owner learns of it through the display's exit handler.
#pragma once

// Xlib's own name for a connection; its header stays out of ours (it defines macros such as
// Status that collide with our names).
typedef struct _XDisplay Display;

namespace tessarin::platform {

// Registers `display` (installing the process-wide handler on first use) for as long as the
// object lives. Create it right after opening the display; destroy it before closing it.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // The error code of the latest error on the display since the previous call, or 0.
  int take_error();

 private:
  Display* display_;
};

}  // namespace tessarin::platform
