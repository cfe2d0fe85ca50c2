// The keys a controller can press: DOM KeyboardEvent codes mapped to virtual keys. The eight
// modifier keys have a table of their own because the host tracks which of them it holds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessarin::inject {

struct ModifierKey {
  std::string_view code;
  uint16_t vk;
  uint32_t down_flags;
  uint32_t up_flags;
};

// MODIFIER_VK, MODIFIER_DOWN_FLAGS and MODIFIER_UP_FLAGS, indexed by modifier_index.
inline constexpr std::array<ModifierKey, 8> kModifierKeys{{
    {"ControlLeft", 0xA2, 0x0, 0x2},
    {"ControlRight", 0xA3, 0x1, 0x3},
    {"AltLeft", 0xA4, 0x0, 0x2},
    {"AltRight", 0xA5, 0x1, 0x3},
    {"ShiftLeft", 0xA0, 0x0, 0x2},
    {"ShiftRight", 0xA1, 0x1, 0x3},
    {"MetaLeft", 0x5B, 0x1, 0x3},
    {"MetaRight", 0x5C, 0x1, 0x3},
}};

// Index 0..7 of a modifier code in kModifierKeys; exact and case-sensitive.
std::optional<size_t> modifier_index(std::string_view code);

struct VirtualKey {
  uint16_t vk;
  bool extended;
  bool operator==(const VirtualKey&) const = default;
};

// The virtual key of every code other than the modifiers: letters, digits, F1..F24, the numpad
// digits, then the named keys. Nothing when no rule matches.
std::optional<VirtualKey> code_to_vk(std::string_view code);

}  // namespace tessarin::inject
