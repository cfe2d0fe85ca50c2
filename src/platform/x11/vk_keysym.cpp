/*
 * Translates a virtual key code into up to two X keysyms. Contiguous ranges (letters, digits,
 * keypad digits, F1 to F24) are computed by offset; for example, 0x43 gives XK_a + 2, which is
 * XK_c, and 0x87 gives XK_F1 + 23. The right-Alt code is handled on its own, and every other code
 * is looked up in two tables in turn. In the split table, the extended flag picks between the two
 * forms; the plain table ignores that flag.
 */
#include "platform/x11/vk_keysym.h"

#include "platform/x11/x11_headers.h"

#include <X11/keysym.h>

namespace tessarin {
namespace {

// Keys whose extended form is the navigation or main-block key and whose plain form is the
// keypad's.
struct SplitKey {
  uint16_t vk;
  XKeySym extended;
  XKeySym plain;
};

// Enter is the reverse of the rest: its extended form is the keypad key. For the generic Shift,
// Control and Alt codes, extended picks the right-hand key.
constexpr SplitKey kSplitKeys[] = {
    {0x0D, XK_KP_Enter, XK_Return}, {0x21, XK_Prior, XK_KP_Prior}, {0x22, XK_Next, XK_KP_Next},
    {0x23, XK_End, XK_KP_End},      {0x24, XK_Home, XK_KP_Home},   {0x25, XK_Left, XK_KP_Left},
    {0x26, XK_Up, XK_KP_Up},        {0x27, XK_Right, XK_KP_Right}, {0x28, XK_Down, XK_KP_Down},
    {0x2D, XK_Insert, XK_KP_Insert}, {0x2E, XK_Delete, XK_KP_Delete},
    {0x10, XK_Shift_R, XK_Shift_L},  // VK_SHIFT
    {0x11, XK_Control_R, XK_Control_L},  // VK_CONTROL
    {0x12, XK_Alt_R, XK_Alt_L},      // VK_MENU
};

struct PlainKey {
  uint16_t vk;
  XKeySym keysym;
};

constexpr PlainKey kPlainKeys[] = {
    {0x08, XK_BackSpace},    {0x09, XK_Tab},          {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},       {0x20, XK_space},        {0x2C, XK_Print},
    {0x5B, XK_Super_L},      {0x5C, XK_Super_R},      {0x5D, XK_Menu},
    {0x6A, XK_KP_Multiply},  {0x6B, XK_KP_Add},       {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},   {0x6F, XK_KP_Divide},    {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},  {0xA0, XK_Shift_L},      {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},    {0xA3, XK_Control_R},    {0xA4, XK_Alt_L},
    {0xBA, XK_semicolon},    {0xBB, XK_equal},        {0xBC, XK_comma},
    {0xBD, XK_minus},        {0xBE, XK_period},       {0xBF, XK_slash},
    {0xC0, XK_grave},        {0xDB, XK_bracketleft},  {0xDC, XK_backslash},
    {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},
};

}  // namespace

std::array<XKeySym, 2> vk_to_keysyms(uint16_t vk, bool extended) {
  // Letters map to lowercase keysyms.
  if (vk >= 0x41 && vk <= 0x5A) return {XKeySym(XK_a + (vk - 0x41)), 0};
  if (vk >= 0x30 && vk <= 0x39) return {XKeySym(XK_0 + (vk - 0x30)), 0};
  if (vk >= 0x60 && vk <= 0x69) return {XKeySym(XK_KP_0 + (vk - 0x60)), 0};
  if (vk >= 0x70 && vk <= 0x87) return {XKeySym(XK_F1 + (vk - 0x70)), 0};
  // The right Alt is AltGr on many layouts, which have no Alt_R.
  if (vk == 0xA5) return {XK_Alt_R, XK_ISO_Level3_Shift};
  // The split table is searched before the plain table. A code found in neither falls through to
  // {0, 0}.
  for (const SplitKey& k : kSplitKeys)
    if (k.vk == vk) return {extended ? k.extended : k.plain, 0};
  for (const PlainKey& k : kPlainKeys)
    if (k.vk == vk) return {k.keysym, 0};
  return {0, 0};
}

}  // namespace tessarin
