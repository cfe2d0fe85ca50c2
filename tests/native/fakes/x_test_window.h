// A window covering the whole screen of a test X server, with the input focus, that collects
// the pointer and key events the server delivers; plus the server-side views tests compare
// with (pointer position and buttons, keys down, the keysyms of a keycode).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/x11/x11_headers.h"

namespace tessarin::testing {

class XTestWindow {
 public:
  explicit XTestWindow(const std::string& display);
  ~XTestWindow();
  XTestWindow(const XTestWindow&) = delete;
  XTestWindow& operator=(const XTestWindow&) = delete;

  // The next event of one of `types` (others are skipped); nothing after 10 s without one.
  std::optional<XEvent> next(std::set<int> types);

  struct Pointer {
    int x, y;
    unsigned mask;  // button and modifier state
  };
  Pointer pointer();
  // Keycodes the server has down.
  std::vector<unsigned> keys_down();
  // The keysyms the server's keymap has on `keycode` now.
  std::vector<KeySym> keysyms(unsigned keycode);

  Display* display() const { return display_; }

 private:
  Display* display_;
  Window window_;
};

}  // namespace tessarin::testing
