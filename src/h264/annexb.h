// The H.264 byte-stream helpers of the encoder: turning an encoder's output into Annex-B
// (start code 00 00 00 01 before every NAL unit), finding a NAL unit type in it, and the short
// hexadecimal head used in diagnostics.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessarin {

// Output that already begins with a start code stays as it is, unless it reads exactly as a
// chain of 4-byte big-endian lengths and units (a first unit of 256..511 bytes also begins
// 00 00 01). Otherwise the length-prefixed units are rewritten with start codes, up to the first
// unit that does not fit; fewer than 4 bytes give nothing.
std::vector<uint8_t> to_annex_b(std::vector<uint8_t> bytes);

// Whether the Annex-B bytes hold a NAL unit of `type` (low 5 bits of the unit's header).
bool contains_nal_type(std::span<const uint8_t> bytes, uint8_t type);

// The first up to 24 bytes, each as two lower-case hexadecimal digits.
std::vector<std::string> hex_head(std::span<const uint8_t> bytes);

}  // namespace tessarin
