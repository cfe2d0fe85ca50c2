// Reads stored JSON text strictly: one value with white space around it only, and the members
// that matter never given twice (the plain parser would silently keep the last of two).
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tessarin {

// Whether a repeated member named `name` in an object at nesting `depth` (the outermost value
// is at depth 0) makes the text unreadable.
using UniqueMember = std::function<bool(size_t depth, std::string_view name)>;

// The parsed value, or a description of the first fault ("parse error at line 1, column 3: ...",
// "duplicate member \"code\""). Without `unique`, every repeated member is a fault.
Result<Json> parse_json_strict(std::string_view text, const UniqueMember& unique = {});

}  // namespace tessarin
