#include "platform/x11/x_error_trap.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <set>

#include "log/logger.h"

namespace tessarin {
namespace {

thread_local XErrorTrap* innermost_trap = nullptr;
// The handler that was installed before ours, unless it was Xlib's own (which exits).
std::atomic<XErrorHandler> earlier_handler{nullptr};
std::atomic<XIOErrorHandler> earlier_io_handler{nullptr};
// The connections XDisplay opened: their errors never go to a handler installed by others.
std::mutex own_mutex;
// A multiset: a closed connection's address may come back for the next one before it is erased.
std::multiset<Display*> own_displays;

bool is_own(Display* display) {
  std::lock_guard lock(own_mutex);
  return own_displays.contains(display);
}

std::string describe(Display* display, const XErrorEvent& e) {
  char text[256] = {};
  XGetErrorText(display, e.error_code, text, sizeof text);
  return fmt::format("{}, request {}.{}", text, e.request_code, e.minor_code);
}

int on_x_io_error(Display* display) {
  // Xlib goes on to the display's exit handler; ours (XDisplay) keeps the process alive.
  if (!is_own(display))
    if (XIOErrorHandler earlier = earlier_io_handler.load()) return earlier(display);
  logger::error("capture", "X connection lost");
  return 0;
}

}  // namespace

int on_x_error(Display* display, XErrorEvent* event) {
  for (XErrorTrap* trap = innermost_trap; trap; trap = trap->outer_) {
    if (trap->display_ != display) continue;
    if (!trap->error_) trap->error_ = describe(display, *event);
    return 0;
  }
  if (!is_own(display))
    if (XErrorHandler earlier = earlier_handler.load()) return earlier(display, event);
  logger::warn("capture", fmt::format("X error outside any trap: {}", describe(display, *event)));
  return 0;
}

void install_x_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting null installs Xlib's default and hands back whatever was there before.
    XErrorHandler current = XSetErrorHandler(nullptr);
    XErrorHandler xlib_default = XSetErrorHandler(current);
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    earlier_handler.store(previous == xlib_default ? nullptr : previous);
    XIOErrorHandler current_io = XSetIOErrorHandler(nullptr);
    XIOErrorHandler xlib_default_io = XSetIOErrorHandler(current_io);
    XIOErrorHandler previous_io = XSetIOErrorHandler(on_x_io_error);
    earlier_io_handler.store(previous_io == xlib_default_io ? nullptr : previous_io);
  });
}

void register_own_display(Display* display) {
  std::lock_guard lock(own_mutex);
  own_displays.insert(display);
}

void unregister_own_display(Display* display) {
  std::lock_guard lock(own_mutex);
  if (auto it = own_displays.find(display); it != own_displays.end()) own_displays.erase(it);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display), outer_(innermost_trap) {
  innermost_trap = this;
}

XErrorTrap::~XErrorTrap() { innermost_trap = outer_; }

std::optional<std::string> XErrorTrap::check() {
  XSync(display_, False);
  return error_;
}

}  // namespace tessarin
