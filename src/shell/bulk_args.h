// Long strings of a call's arguments (file data above all) travel beside the JSON text of the
// call rather than inside it: the page puts a placeholder object {"__shellBulk": n} where string
// n of the list was, and the native side puts each string back before anyone sees the arguments.
// Lexing a large string character by character costs far more than the write it carries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tessarin::shell {

inline constexpr const char* kBulkKey = "__shellBulk";

// How many arrays and objects a call's arguments may nest within each other. The page's own
// JSON.stringify gives out a few thousand levels down; whatever else reaches the bridge must not
// get deeper, as walking, copying or writing out such a value would exhaust a thread's stack.
inline constexpr size_t kMaxArgsDepth = 1000;

// Replaces every placeholder of `args` by its string, moved out of `bulk`. Fails (leaving `args`
// unspecified) when `args` nests deeper than kMaxArgsDepth, when a placeholder names no string of
// `bulk` or one already placed, or when a string of `bulk` is named by no placeholder.
Status restore_bulk(Json& args, std::vector<std::string>&& bulk);

}  // namespace tessarin::shell
