#include "platform/x11_error_trap.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace tessarin::platform {
namespace {

std::mutex g_lock;
std::map<Display*, int>* g_displays = nullptr;  // registered display -> latest error code
XErrorHandler g_previous = nullptr;              // the handler before ours, when not Xlib's default
XIOErrorHandler g_previous_io = nullptr;         // likewise for a lost connection

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard guard(g_lock);
    if (auto it = g_displays->find(display); it != g_displays->end()) {
      it->second = event->error_code;
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

// Xlib's default prints and exits here. Returning instead hands the connection to its exit
// handler, which our connections set to mark themselves broken (others keep Xlib's, which exits).
int on_x_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard guard(g_lock);
    if (!g_displays->contains(display)) previous = g_previous_io;
  }
  return previous ? previous(display) : 0;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_displays = new std::map<Display*, int>();  // lives as long as the handler may run
    // XSetErrorHandler answers Xlib's default when nothing else was set; find its address by
    // resetting to it for a moment, so we never chain into a handler that exits.
    XErrorHandler current = XSetErrorHandler(nullptr);
    XErrorHandler xlib_default = XSetErrorHandler(current);
    XErrorHandler before = XSetErrorHandler(on_x_error);
    XIOErrorHandler current_io = XSetIOErrorHandler(nullptr);
    XIOErrorHandler xlib_default_io = XSetIOErrorHandler(current_io);
    XIOErrorHandler before_io = XSetIOErrorHandler(on_x_io_error);
    std::lock_guard guard(g_lock);
    g_previous = before == xlib_default ? nullptr : before;
    g_previous_io = before_io == xlib_default_io ? nullptr : before_io;
  });
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  install_once();
  std::lock_guard guard(g_lock);
  (*g_displays)[display_] = 0;
}

X11ErrorTrap::~X11ErrorTrap() {
  std::lock_guard guard(g_lock);
  g_displays->erase(display_);
}

int X11ErrorTrap::take_error() {
  std::lock_guard guard(g_lock);
  auto it = g_displays->find(display_);
  if (it == g_displays->end()) return 0;
  const int code = it->second;
  it->second = 0;
  return code;
}

}  // namespace tessarin::platform
