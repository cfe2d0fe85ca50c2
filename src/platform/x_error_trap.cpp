/*
 * Keeps, for each display that registered a trap, the first X protocol error until take() collects
 * it. The first trap constructed installs one process-wide handler. That handler and the trap
 * methods share a registry guarded by one mutex. take() clears the entry and turns the event into
 * text with XGetErrorText.
 */
#include "x_error_trap.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/x11_headers.h"

namespace tessarin {
namespace {

// One entry per constructed trap. While `first` is set, later errors on that display are dropped
// until take() clears it.
struct Recorded {
  Display* display;
  std::optional<XErrorEvent> first;
};

std::mutex g_mutex;
std::vector<Recorded>& registry() {
  // The registry is never freed, so the handler can still reach it for the whole life of the
  // process.
  static auto* r = new std::vector<Recorded>;
  return *r;
}

// Runs inside Xlib: only copies the event, no requests and no formatting.
int on_x_error(Display* display, XErrorEvent* event) {
  std::lock_guard lock(g_mutex);
  for (Recorded& r : registry())
    if (r.display == display && !r.first) r.first = *event;
  return 0;
}

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(on_x_error); });
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  install_once();
  std::lock_guard lock(g_mutex);
  registry().push_back({display, std::nullopt});
}

XErrorTrap::~XErrorTrap() {
  std::lock_guard lock(g_mutex);
  std::erase_if(registry(), [this](const Recorded& r) { return r.display == display_; });
}

std::optional<std::string> XErrorTrap::take() {
  std::optional<XErrorEvent> event;
  {
    std::lock_guard lock(g_mutex);
    for (Recorded& r : registry())
      if (r.display == display_) event = std::exchange(r.first, std::nullopt);
  }
  // The mutex is released before XGetErrorText runs, because on_x_error takes the same mutex.
  if (!event) return std::nullopt;
  char text[256] = {};
  XGetErrorText(display_, event->error_code, text, sizeof text);
  return fmt::format("{} (X error {}, request {}.{})", text, event->error_code,
                     event->request_code, event->minor_code);
}

}  // namespace tessarin
