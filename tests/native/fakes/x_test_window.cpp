/*
 * Opens its own connection and creates a screen-sized window that listens for structure, button,
 * key and motion events. The constructor maps the window, waits for the map and gives it the
 * focus. next reads events until a deadline. The query methods ask the server directly, regardless
 * of which events have been read.
 */
#include "fakes/x_test_window.h"

#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace tessarin::testing {

XTestWindow::XTestWindow(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open " + display);
  int screen = DefaultScreen(display_);
  window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                unsigned(DisplayWidth(display_, screen)),
                                unsigned(DisplayHeight(display_, screen)), 0, 0, 0);
  XSelectInput(display_, window_,
               StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                   KeyReleaseMask | PointerMotionMask);
  XMapWindow(display_, window_);
  // Focus can be given only to a viewable window, so the constructor waits for MapNotify first.
  if (!next({MapNotify})) throw std::runtime_error("test window not mapped");
  XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
  // XSync makes the server process the focus change before the constructor returns.
  XSync(display_, False);
}

XTestWindow::~XTestWindow() {
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

std::optional<XEvent> XTestWindow::next(std::set<int> types) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      // Every MappingNotify refreshes Xlib's cached keymap, even when its type was not asked for,
      // so keysym lookups after a remap see the new map.
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (types.count(e.type)) return e;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    // Each poll waits at most the time left before the 10 s deadline.
    poll(&p, 1, int(left.count()));
  }
}

XTestWindow::Pointer XTestWindow::pointer() {
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  // Only root coordinates are returned; the window-relative values are dropped.
  return {rx, ry, mask};
}

std::vector<unsigned> XTestWindow::keys_down() {
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  std::vector<unsigned> down;
  for (unsigned code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
  return down;
}

std::vector<KeySym> XTestWindow::keysyms(unsigned keycode) {
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(display_, KeyCode(keycode), 1, &per);
  std::vector<KeySym> out;
  // per receives the number of keysyms for each keycode. NoSymbol entries are dropped, so the
  // result holds only the keysyms actually bound.
  for (int i = 0; i < per; ++i)
    if (syms[i] != NoSymbol) out.push_back(syms[i]);
  XFree(syms);
  return out;
}

}  // namespace tessarin::testing
