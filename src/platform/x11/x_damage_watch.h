// Whether a rectangle of the screen changed since the last look. Uses XDamage when the server has
// it: a damage object on the root window gathers every drawing on the screen, the server says
// once when it stops being empty, and a look takes what has gathered (one round trip, only after
// such a notice) and tests it against the rectangle. Without XDamage every look answers changed.
#pragma once

#include "platform/x11/x11_headers.h"

#include "platform/captured_monitor.h"
#include "platform/x11/x_resource.h"

namespace tessarin {

class XDamageWatch {
 public:
  // Watches `root` on `display`, which must outlive the watch and be used by the calling thread
  // alone: the watch reads that connection's events and drops any that are not its own.
  static XDamageWatch create(Display* display, Window root);

  // Whether the server's damage reports are used (false: every look answers changed).
  bool uses_damage() const { return static_cast<bool>(damage_); }
  // Whether anything drawn since the last call touches `area`. Damage elsewhere is forgotten.
  bool changed(const MonitorRect& area);

 private:
  using DamageObject = XResource<Damage, XDamageDestroy>;
  using Region = XResource<XserverRegion, XFixesDestroyRegion>;

  explicit XDamageWatch(Display* display) : display_(display) {}

  Display* display_;
  int event_base_ = 0;  // the DAMAGE extension's first event code
  DamageObject damage_;
  Region parts_;  // receives the gathered damage at each look
};

}  // namespace tessarin
