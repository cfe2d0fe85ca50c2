/*
 * Validates, repairs, decodes and trims UTF-8 text. sequence_length is the single well-formedness
 * check, and both is_valid_utf8 and to_valid_utf8 step through the text with it. next_code_point
 * decodes without any checks, so it and trim_white_space, which builds on it, expect input that is
 * already valid.
 */
#include "unicode_text.h"

namespace tessarin::text {
namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed (Unicode table 3-7).
size_t sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  // `left` keeps each multibyte case from claiming bytes past the end; cont also checks its index
  // against the size.
  const size_t left = s.size() - i;
  if (c < 0x80) return 1;
  const auto cont = [&](size_t k, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  // C0 and C1 are excluded because they could only encode overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range narrows for E0 (A0..BF, refusing overlong forms) and for ED (80..9F,
    // refusing surrogates); ED A0 80, which would be U+D800, returns 0.
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    return left >= 3 && cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90..BF to refuse overlong forms, and F4 is capped at 8F so nothing exceeds
    // U+10FFFF. F5..FF and stray continuation bytes fall through to 0.
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequence_length(s, i);
    // Each ill-formed byte is replaced on its own and the scan resumes at the next byte, so E2 82
    // followed by 'A' becomes two U+FFFD and then 'A'.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[k])); };
  const char32_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if (c < 0xE0) {
    // The masks keep only the payload bits: C3 A9 gives (0x03<<6)|0x29 = 0xE9.
    const char32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    const char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return cp;
  }
  const char32_t cp =
      ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  i += 4;
  return cp;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    // Decodes into a scratch index, so begin only moves past whitespace and never past the first
    // code point that is kept.
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last code point.
    size_t lead = end - 1;
    while (lead > begin && (static_cast<uint8_t>(s[lead]) & 0xC0) == 0x80) --lead;
    // Decoding from the lead byte reads the whole last code point; a trailing U+3000 (E3 80 80) is
    // found by stepping back over two continuation bytes.
    size_t probe = lead;
    if (!is_white_space(next_code_point(s, probe))) break;
    end = lead;
  }
  // The result is a view into s. A string made only of whitespace leaves begin at the size, which
  // gives an empty view.
  return s.substr(begin, end - begin);
}

}  // namespace tessarin::text
