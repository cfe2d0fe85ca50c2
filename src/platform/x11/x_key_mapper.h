// Finds the keycode that types a keysym on the server's current keymap. A keysym that no key
// carries (F13..F24 on a default map) is bound to a spare keycode for as long as it is held and
// unbound once it is released, so the user's keymap is left as it was. Modifier keysyms are
// never bound: a spare keycode would not act as a modifier.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/x11/vk_keysym.h"

struct _XDisplay;

namespace tessarin {

class XKeyMapper {
 public:
  explicit XKeyMapper(_XDisplay* display) : display_(display) {}

  // The keycode to press for the first of `keysyms` (0 ends the list) that a key carries, or a
  // spare keycode bound to the first keysym.
  Result<unsigned> press_code(std::span<const XKeySym> keysyms);
  // The keycode to release, or 0 when no key carries the keysyms and none is bound: nothing of
  // it can be down.
  unsigned release_code(std::span<const XKeySym> keysyms) const;
  // Unbinds `keycode` when it is a spare this mapper bound; call once its release was sent.
  void released(unsigned keycode);

 private:
  unsigned existing_code(std::span<const XKeySym> keysyms) const;
  Result<unsigned> bind_spare(XKeySym keysym);

  _XDisplay* display_;
  std::vector<std::pair<XKeySym, unsigned>> bound_;  // keysym, spare keycode
};

}  // namespace tessarin
