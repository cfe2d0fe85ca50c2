#include "inject/key_table.h"

#include <utility>

namespace tessarin::inject {
namespace {

struct NamedKey {
  std::string_view code;
  VirtualKey key;
};

constexpr std::array<NamedKey, 37> kNamedKeys{{
    {"Tab", {0x09, false}},
    {"End", {0x23, true}},
    {"Home", {0x24, true}},
    {"Space", {0x20, false}},
    {"Enter", {0x0D, false}},
    {"Minus", {0xBD, false}},
    {"Equal", {0xBB, false}},
    {"Quote", {0xDE, false}},
    {"Comma", {0xBC, false}},
    {"Slash", {0xBF, false}},
    {"Escape", {0x1B, false}},
    {"Delete", {0x2E, true}},
    {"Insert", {0x2D, true}},
    {"PageUp", {0x21, true}},
    {"Period", {0xBE, false}},
    {"ArrowUp", {0x26, true}},
    {"NumLock", {0x90, false}},
    {"PageDown", {0x22, true}},
    {"CapsLock", {0x14, false}},
    {"ArrowDown", {0x28, true}},
    {"ArrowLeft", {0x25, true}},
    {"Backspace", {0x08, false}},
    {"Backslash", {0xDC, false}},
    {"Semicolon", {0xBA, false}},
    {"Backquote", {0xC0, false}},
    {"NumpadAdd", {0x6B, false}},
    {"ArrowRight", {0x27, true}},
    {"ScrollLock", {0x91, false}},
    {"ContextMenu", {0x5D, false}},
    {"PrintScreen", {0x2C, false}},
    {"BracketLeft", {0xDB, false}},
    {"NumpadEnter", {0x0D, true}},
    {"BracketRight", {0xDD, false}},
    {"NumpadDivide", {0x6F, true}},
    {"NumpadDecimal", {0x6E, false}},
    {"NumpadSubtract", {0x6D, false}},
    {"NumpadMultiply", {0x6A, false}},
}};

// The rest of a code read as an unsigned 8-bit decimal: an optional "+", then at least one
// digit (leading zeros allowed), value at most 255.
std::optional<unsigned> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

// `prefix` followed by a number in first..last.
std::optional<unsigned> numbered(std::string_view code, std::string_view prefix, unsigned first,
                                 unsigned last) {
  if (!code.starts_with(prefix)) return std::nullopt;
  auto n = parse_u8(code.substr(prefix.size()));
  if (!n || *n < first || *n > last) return std::nullopt;
  return n;
}

}  // namespace

std::optional<size_t> modifier_index(std::string_view code) {
  for (size_t i = 0; i < kModifierKeys.size(); ++i)
    if (kModifierKeys[i].code == code) return i;
  return std::nullopt;
}

std::optional<VirtualKey> code_to_vk(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return VirtualKey{uint16_t(code[3]), false};
  if (auto n = numbered(code, "Digit", 0, 9)) return VirtualKey{uint16_t(0x30 + *n), false};
  if (auto n = numbered(code, "F", 1, 24)) return VirtualKey{uint16_t(0x6F + *n), false};
  if (auto n = numbered(code, "Numpad", 0, 9)) return VirtualKey{uint16_t(0x60 + *n), false};
  for (const NamedKey& k : kNamedKeys)
    if (k.code == code) return k.key;
  return std::nullopt;
}

}  // namespace tessarin::inject
