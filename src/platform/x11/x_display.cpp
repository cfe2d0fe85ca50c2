/*
 * Opens an X connection with Xlib in thread-safe mode and the shared error handlers in place,
 * registers it as ours, and gives it a heap-held flag that a broken connection sets; closing it
 * unregisters it.
 */
#include "platform/x11/x_display.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "platform/x11/x_error_trap.h"

namespace tessarin {
namespace {

void on_connection_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

Result<XDisplay> XDisplay::open(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  install_x_error_handlers();

  Display* display = XOpenDisplay(name);
  if (!display) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    return fail(fmt::format("cannot open X display \"{}\"", shown ? shown : ""));
  }
  register_own_display(display);
  auto lost = std::make_unique<std::atomic<bool>>(false);
  // When the connection breaks, Xlib calls this exit handler with the flag, so lost() reports it.
  XSetIOErrorExitHandler(display, on_connection_lost, lost.get());
  return XDisplay(display, std::move(lost));
}

void XDisplay::Closer::operator()(Display* d) const {
  XCloseDisplay(d);
  unregister_own_display(d);
}

}  // namespace tessarin
