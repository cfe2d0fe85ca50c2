// Small text helpers shared by the native modules: UTF-8 validity and Unicode white-space trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessarin::text {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without leading and trailing Unicode White_Space. Trimming stops at the first byte
// sequence that is not valid UTF-8, so invalid input is never cut inside a character.
std::string_view trim(std::string_view text);

// ASCII capitals turned into small letters; every other byte stays as it is.
std::string ascii_lowercase(std::string_view text);

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// `text` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD, so that text
// from another program can travel as a JSON string.
std::string to_valid_utf8(std::string_view text);

// The code point at `text[pos]` of valid UTF-8; advances `pos` past it. A byte that starts no
// valid sequence is answered as U+FFFD and skipped alone.
char32_t next_code_point(std::string_view text, size_t& pos);

}  // namespace tessarin::text
