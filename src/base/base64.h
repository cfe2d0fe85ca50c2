// Strict standard Base64 (RFC 4648 alphabet with "+" and "/"): canonical "=" padding required,
// unused bits of the last symbol must be zero, and no other character (white space included)
// is accepted anywhere.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessarin::base64 {

// The decoded bytes, or a description of the first fault.
Result<std::vector<uint8_t>> decode_strict(std::string_view text);

}  // namespace tessarin::base64
