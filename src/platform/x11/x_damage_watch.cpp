#include "platform/x11/x_damage_watch.h"

#include <fmt/format.h>

#include "log/logger.h"
#include "platform/x11/x_error_trap.h"
#include "platform/x11/x_unique.h"

namespace tessarin {
namespace {

bool overlaps(const XRectangle& r, const MonitorRect& area) {
  return r.x < area.left + area.width && area.left < r.x + r.width && r.y < area.top + area.height &&
         area.top < r.y + r.height;
}

}  // namespace

XDamageWatch XDamageWatch::create(Display* display, Window root) {
  XDamageWatch watch(display);
  int damage_event = 0, damage_error = 0, fixes_event = 0, fixes_error = 0;
  int major = 0, minor = 0;
  // Both extensions answer requests only from clients that said which version they speak.
  if (!XDamageQueryExtension(display, &damage_event, &damage_error) ||
      !XDamageQueryVersion(display, &major, &minor) ||
      !XFixesQueryExtension(display, &fixes_event, &fixes_error) ||
      !XFixesQueryVersion(display, &major, &minor)) {
    logger::info("capture", "X 服务器没有 DAMAGE 扩展，每一帧都视为画面有变化");
    return watch;
  }
  XErrorTrap trap(display);
  DamageObject damage(display, XDamageCreate(display, root, XDamageReportNonEmpty));
  Region parts(display, XFixesCreateRegion(display, nullptr, 0));
  if (auto error = trap.check()) {
    logger::info("capture", fmt::format("无法使用 DAMAGE 扩展（{}），每一帧都视为画面有变化", *error));
    return watch;
  }
  watch.event_base_ = damage_event;
  watch.damage_ = std::move(damage);
  watch.parts_ = std::move(parts);
  return watch;
}

bool XDamageWatch::changed(const MonitorRect& area) {
  if (!damage_) return true;
  // The server sends one notice each time the gathered damage stops being empty.
  bool noticed = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == event_base_ + XDamageNotify) noticed = true;
  }
  if (!noticed) return false;
  // Take all gathered damage (empty from now on, so the next drawing brings a new notice).
  XDamageSubtract(display_, damage_.get(), None, parts_.get());
  int count = 0;
  XUnique<XRectangle> rects(XFixesFetchRegion(display_, parts_.get(), &count));
  for (int i = 0; rects && i < count; ++i)
    if (overlaps(rects.get()[i], area)) return true;
  return false;
}

}  // namespace tessarin
