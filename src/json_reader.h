// Reads stored JSON text strictly: one value, white space around it only, and no object member
// given twice (the plain parser would silently keep the last of two).
#pragma once

#include <string_view>

#include "json.h"
#include "result.h"

namespace tessarin {

// The parsed value, or a description of the first fault ("parse error at line 1, column 3: ...",
// "duplicate member \"code\"").
Result<Json> parse_json_strict(std::string_view text);

}  // namespace tessarin
