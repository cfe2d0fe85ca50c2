/*
 * Maps keysyms to keycodes. existing_code looks in this mapper's own spare bindings first and then
 * in the server keymap, and press_code falls back to bind_spare. bind_spare takes the highest
 * keycode that has no keysyms, is not in the modifier map and is not already bound, and writes the
 * keysym on two levels. released clears such a binding and syncs before forgetting it.
 */
#include "platform/x11/x_key_mapper.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "platform/x11/x11_headers.h"
#include "platform/x11/x_unique.h"

namespace tessarin {
namespace {

std::string keysym_name(XKeySym keysym) {
  const char* name = XKeysymToString(keysym);
  return name ? name : fmt::format("0x{:x}", keysym);
}

}  // namespace

unsigned XKeyMapper::existing_code(std::span<const XKeySym> keysyms) const {
  for (XKeySym keysym : keysyms) {
    if (keysym == 0) break;
    for (const auto& [bound_sym, code] : bound_)
      if (bound_sym == keysym) return code;
    if (KeyCode code = XKeysymToKeycode(display_, keysym)) return code;
  }
  return 0;
}

Result<unsigned> XKeyMapper::press_code(std::span<const XKeySym> keysyms) {
  if (keysyms.empty() || keysyms[0] == 0) return fail("no keysym to type");
  if (unsigned code = existing_code(keysyms)) return code;
  // Only the first keysym is bound, so a modifier keysym that no key carries (such as Shift_L
  // missing from the keymap) fails rather than landing on a spare keycode.
  if (IsModifierKey(keysyms[0]))
    return fail(fmt::format("no key of the X keymap carries {}", keysym_name(keysyms[0])));
  return bind_spare(keysyms[0]);
}

unsigned XKeyMapper::release_code(std::span<const XKeySym> keysyms) const {
  return existing_code(keysyms);
}

void XKeyMapper::released(unsigned keycode) {
  auto it = std::find_if(bound_.begin(), bound_.end(),
                         [keycode](const auto& b) { return b.second == keycode; });
  if (it == bound_.end()) return;
  KeySym none[2] = {NoSymbol, NoSymbol};
  // Clearing both levels undoes the two-level binding that bind_spare wrote.
  XChangeKeyboardMapping(display_, int(keycode), 2, none, 1);
  // Handled before the next key: a keysym must never land on a keycode still being unbound.
  XSync(display_, False);
  bound_.erase(it);
}

Result<unsigned> XKeyMapper::bind_spare(XKeySym keysym) {
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(display_, &min_code, &max_code);
  int per = 0;
  XUnique<KeySym> map(
      XGetKeyboardMapping(display_, KeyCode(min_code), max_code - min_code + 1, &per));
  XUnique<XModifierKeymap, XFreeModifiermap> modmap(XGetModifierMapping(display_));
  if (!map || !modmap) return fail("cannot read the X keymap");

  auto in_modmap = [&](int code) {
    // The modifier map holds max_keypermod keycode slots for each of the 8 modifiers, so this
    // searches all of them at once.
    int n = 8 * modmap->max_keypermod;
    return std::find(modmap->modifiermap, modmap->modifiermap + n, KeyCode(code)) !=
           modmap->modifiermap + n;
  };
  auto is_bound = [&](int code) {
    return std::any_of(bound_.begin(), bound_.end(),
                       [code](const auto& b) { return int(b.second) == code; });
  };
  // From the top, where keymaps leave their unused keycodes.
  for (int code = max_code; code >= min_code; --code) {
    // The map holds one row of `per` keysyms for each keycode from min_code up. For example, with
    // min_code 8 and per 7, keycode 255 starts at (255 - 8) * 7 = 1729.
    const KeySym* syms = map.get() + size_t(code - min_code) * size_t(per);
    if (std::any_of(syms, syms + per, [](KeySym s) { return s != NoSymbol; })) continue;
    if (in_modmap(code) || is_bound(code)) continue;
    // Both levels, so that a held Shift does not turn it into nothing.
    KeySym syms_new[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_, code, 2, syms_new, 1);
    // Remembered so that existing_code finds this keycode again for the release and released can
    // undo the binding.
    bound_.emplace_back(keysym, unsigned(code));
    return unsigned(code);
  }
  return fail(fmt::format("no key of the X keymap carries {} and no keycode is free to bind it", keysym_name(keysym)));
}

}  // namespace tessarin
