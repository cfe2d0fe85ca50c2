// Small UTF-8 helpers for texts that come from pages, the environment or other programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarin::text {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, so it can travel as a JSON string.
std::string to_valid_utf8(std::string_view s);

// `s` without leading and trailing Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// Decodes the code point starting at `s[i]` of valid UTF-8 and advances `i` past it.
char32_t next_code_point(std::string_view s, size_t& i);

}  // namespace tessarin::text
