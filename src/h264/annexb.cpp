/*
 * Converts encoder output from 4-byte length-prefixed NAL units to Annex-B start-code form, scans
 * Annex-B bytes for a NAL unit type, and formats a short hex head for logs. be32 reads the
 * big-endian lengths for both length walkers.
 */
#include "h264/annexb.h"

#include <fmt/format.h>

namespace tessarin {
namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

bool starts_with_start_code(std::span<const uint8_t> b) {
  return (b[0] == 0 && b[1] == 0 && b[2] == 1) || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

// Whether the bytes are exactly a chain of (4-byte length, unit) pairs.
bool length_prefixed_exactly(std::span<const uint8_t> b) {
  size_t offset = 0;
  while (offset + 4 <= b.size()) {
    size_t n = be32(b.data() + offset);
    // The length is compared with the bytes left rather than added to offset, so a length near
    // 2^32 cannot wrap past the check.
    if (n > b.size() - offset - 4) return false;
    offset += 4 + n;
  }
  return offset == b.size();
}

}  // namespace

std::vector<uint8_t> to_annex_b(std::vector<uint8_t> bytes) {
  if (bytes.size() < 4) return {};
  if (starts_with_start_code(bytes) && !length_prefixed_exactly(bytes)) return bytes;
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  size_t offset = 0;
  while (offset + 4 <= bytes.size()) {
    // For 00 00 00 05 followed by five bytes, out becomes 00 00 00 01 and the same five bytes.
    size_t n = be32(bytes.data() + offset);
    if (n > bytes.size() - offset - 4) break;  // a cut-off unit and whatever follows are dropped
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), bytes.begin() + static_cast<ptrdiff_t>(offset + 4),
               bytes.begin() + static_cast<ptrdiff_t>(offset + 4 + n));
    offset += 4 + n;
  }
  return out;
}

bool contains_nal_type(std::span<const uint8_t> bytes, uint8_t type) {
  const size_t len = bytes.size();
  size_t i = 0;
  while (i + 3 < len) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      if (bytes[i + 2] == 1) {
        // After a 3-byte start code the header is byte i+3. A 4-byte code 00 00 00 01 fails this
        // test at i, is handled below, and has its header at i+4.
        if ((bytes[i + 3] & 0x1F) == type) return true;
        i += 3;
        continue;
      }
      if (bytes[i + 2] == 0 && bytes[i + 3] == 1) {
        i += 4;
        if (i < len && (bytes[i] & 0x1F) == type) return true;
        continue;
      }
    }
    i += 1;
  }
  return false;
}

std::vector<std::string> hex_head(std::span<const uint8_t> bytes) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size() && i < 24; ++i) out.push_back(fmt::format("{:02x}", bytes[i]));
  return out;
}

}  // namespace tessarin
