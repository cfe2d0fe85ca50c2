// The pure parts of the XTest layer: virtual keys to keysyms, and wheel amounts to notches.
#include <gtest/gtest.h>

#include <vector>

#include "platform/x11/vk_keysym.h"
#include "platform/x11/wheel_notches.h"
#include "platform/x11/x11_headers.h"

namespace tessarin {
namespace {

TEST(VkKeysym, TheExtendedFlagChoosesBetweenMainBlockAndKeypad) {
  struct Case {
    uint16_t vk;
    bool extended;
    XKeySym first, second;
  };
  const Case cases[] = {
      {0x0D, true, XK_KP_Enter, 0},   {0x0D, false, XK_Return, 0},  {0x2E, true, XK_Delete, 0},
      {0x2E, false, XK_KP_Delete, 0}, {0x24, true, XK_Home, 0},     {0x24, false, XK_KP_Home, 0},
      {0x26, true, XK_Up, 0},         {0x26, false, XK_KP_Up, 0},   {0x6F, true, XK_KP_Divide, 0},
      {0x6F, false, XK_KP_Divide, 0}, {0xA3, true, XK_Control_R, 0}, {0xA2, false, XK_Control_L, 0},
      // Right Alt is AltGr where the layout has no Alt_R; Meta is Super.
      {0xA5, true, XK_Alt_R, XK_ISO_Level3_Shift}, {0x5B, true, XK_Super_L, 0},
      {0x5C, true, XK_Super_R, 0},    {0x87, false, XK_F24, 0},     {0x41, false, XK_a, 0},
      // Nothing for keys this desktop cannot type.
      {0x00, false, 0, 0},            {0xFF, false, 0, 0},          {0x07, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto syms = vk_to_keysyms(c.vk, c.extended);
    EXPECT_EQ(syms[0], c.first) << std::hex << c.vk << " " << c.extended;
    EXPECT_EQ(syms[1], c.second) << std::hex << c.vk << " " << c.extended;
  }
}

TEST(WheelNotches, AmountsBelowANotchAreCarried) {
  struct Case {
    std::vector<int32_t> amounts;
    std::vector<int32_t> notches;
    int32_t remainder;
  };
  const Case cases[] = {
      {{120}, {1}, 0},
      {{-2400}, {-20}, 0},
      {{60, 60}, {0, 1}, 0},
      {{40, 40, 40, 40}, {0, 0, 1, 0}, 40},
      {{-300}, {-2}, -60},
      {{250, -10}, {2, 0}, -10},   // turning back drops the forward rest
      {{-100, 130}, {0, 1}, 10},
      {{1, 1, 1}, {0, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    WheelNotches w;
    std::vector<int32_t> got;
    for (int32_t a : c.amounts) got.push_back(w.add(a));
    EXPECT_EQ(got, c.notches);
    EXPECT_EQ(w.remainder(), c.remainder);
  }
}

}  // namespace
}  // namespace tessarin
