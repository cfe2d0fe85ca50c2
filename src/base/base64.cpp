#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace tessarin::base64 {
namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

std::string describe_symbol(char c, size_t offset) {
  const auto b = static_cast<uint8_t>(c);
  if (b >= 0x21 && b < 0x7F) return fmt::format("invalid symbol '{}' at offset {}", c, offset);
  return fmt::format("invalid byte 0x{:02X} at offset {}", b, offset);
}

}  // namespace

Result<std::vector<uint8_t>> decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    // Padding may only end the last group: "xx==" or "xxx=".
    size_t symbols = 4;
    if (last) {
      if (text[group + 3] == '=') symbols = text[group + 2] == '=' ? 2 : 3;
    }
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[group + k];
      if (k >= symbols) continue;  // the "=" of a canonical tail
      const uint8_t v = kValues[static_cast<uint8_t>(c)];
      if (v == kInvalid) {
        if (c == '=') return fail(fmt::format("invalid padding at offset {}", group + k));
        return fail(describe_symbol(c, group + k));
      }
      bits |= static_cast<uint32_t>(v) << (18 - 6 * k);
    }
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (symbols >= 3) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (symbols == 4) out.push_back(static_cast<uint8_t>(bits));
    // The bits beyond the decoded bytes must be zero, so each byte string has one encoding.
    const uint32_t unused = symbols == 2 ? (bits & 0xFFFF) : symbols == 3 ? (bits & 0xFF) : 0;
    if (unused != 0) {
      const size_t at = group + symbols - 1;
      return fail(fmt::format("invalid last symbol '{}' at offset {}: its unused bits are not zero", text[at], at));
    }
  }
  return out;
}

}  // namespace tessarin::base64
