// Virtual keys to X keysyms. A virtual key names a key by its meaning on a US layout; the keysym
// is what the X keymap is searched for. The extended flag tells the keypad's Enter from the main
// Enter and the navigation block from the keypad's navigation keys.
#pragma once

#include <array>
#include <cstdint>

namespace tessarin {

// X keysyms, as the X headers number them.
using XKeySym = unsigned long;

// The keysyms to try, best first; unused slots are 0. Empty (all 0) for a virtual key this
// desktop has no keysym for.
std::array<XKeySym, 2> vk_to_keysyms(uint16_t vk, bool extended);

}  // namespace tessarin
