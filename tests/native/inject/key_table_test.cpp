// The key table: which DOM codes map to which virtual keys, and the codes that map to nothing.
#include <gtest/gtest.h>

#include "inject/key_table.h"

namespace tessarin::inject {
namespace {

// Each case gives a DOM code, the virtual key it must map to, and the extended flag. The spellings
// "Digit+7", "Digit007", "F01" and "F+1" must give the same key as "Digit7" and "F1", so a sign or
// leading zeros before the number are accepted.
TEST(KeyTable, CodesToVirtualKeys) {
  struct Case {
    const char* code;
    uint16_t vk;
    bool extended;
  };
  // Function keys are consecutive from F1: F13 is 0x7B + 1 = 0x7C and F24 is 0x70 + 23 = 0x87.
  // Enter and NumpadEnter share one key and differ only in the extended flag.
  const Case cases[] = {
      {"KeyA", 0x41, false},       {"KeyZ", 0x5A, false},         {"Digit0", 0x30, false},
      {"Digit9", 0x39, false},     {"Digit+7", 0x37, false},      {"Digit007", 0x37, false},
      {"F1", 0x70, false},         {"F01", 0x70, false},          {"F+1", 0x70, false},
      {"F12", 0x7B, false},        {"F13", 0x7C, false},          {"F24", 0x87, false},
      {"Numpad0", 0x60, false},    {"Numpad9", 0x69, false},      {"Tab", 0x09, false},
      {"End", 0x23, true},         {"Home", 0x24, true},          {"Space", 0x20, false},
      {"Enter", 0x0D, false},      {"NumpadEnter", 0x0D, true},   {"Minus", 0xBD, false},
      {"Equal", 0xBB, false},      {"Quote", 0xDE, false},        {"Comma", 0xBC, false},
      {"Slash", 0xBF, false},      {"Escape", 0x1B, false},       {"Delete", 0x2E, true},
      {"Insert", 0x2D, true},      {"PageUp", 0x21, true},        {"PageDown", 0x22, true},
      {"Period", 0xBE, false},     {"ArrowUp", 0x26, true},       {"ArrowDown", 0x28, true},
      {"ArrowLeft", 0x25, true},   {"ArrowRight", 0x27, true},    {"NumLock", 0x90, false},
      {"CapsLock", 0x14, false},   {"Backspace", 0x08, false},    {"Backslash", 0xDC, false},
      {"Semicolon", 0xBA, false},  {"Backquote", 0xC0, false},    {"NumpadAdd", 0x6B, false},
      {"ScrollLock", 0x91, false}, {"ContextMenu", 0x5D, false},  {"PrintScreen", 0x2C, false},
      {"BracketLeft", 0xDB, false}, {"BracketRight", 0xDD, false}, {"NumpadDivide", 0x6F, true},
      {"NumpadDecimal", 0x6E, false}, {"NumpadSubtract", 0x6D, false},
      {"NumpadMultiply", 0x6A, false},
  };
  for (const Case& c : cases) {
    auto k = code_to_vk(c.code);
    // ASSERT ends this test before an empty result is dereferenced on the next lines, and the
    // streamed code names the entry that failed.
    ASSERT_TRUE(k) << c.code;
    EXPECT_EQ(k->vk, c.vk) << c.code;
    EXPECT_EQ(k->extended, c.extended) << c.code;
  }
}

// Rejected are a wrong-case letter or prefix, a bare prefix, two letters, a digit after "Key",
// numbers out of range (F0, F25, Digit10, Numpad10), a minus sign, trailing or inner characters,
// modifier codes and the empty string.
TEST(KeyTable, CodesWithoutAKey) {
  for (const char* code : {"Keya", "Key", "KeyAB", "Key1", "keyA", "F0", "F25", "F256", "F", "F+",
                           "F-1", "F1a", "F 1", "Numpad10", "Digit-1", "Digit", "Digit10",
                           "Numpad", "NumpadEquals", "enter", "ShiftLeft", "ControlRight",
                           "MetaLeft", "Fn", "IntlBackslash", ""}) {
    EXPECT_FALSE(code_to_vk(code)) << code;
  }
}

// Modifiers take indexes 0 to 7 in the order Control, Alt, Shift, Meta, left before right. The
// second loop shows that only the exact full names match, with case counting.
TEST(KeyTable, ModifierIndexIsExact) {
  const char* codes[] = {"ControlLeft", "ControlRight", "AltLeft", "AltRight",
                         "ShiftLeft",   "ShiftRight",   "MetaLeft", "MetaRight"};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(modifier_index(codes[i]), i) << codes[i];
  for (const char* code : {"controlleft", "Control", "Shift", "OSLeft", "AltGraph", "KeyA", ""})
    EXPECT_FALSE(modifier_index(code)) << code;
}

}  // namespace
}  // namespace tessarin::inject
