/*
 * Reads the monitor name from an EDID base block: it checks the fixed header, then returns the
 * text of the first 0xfc display descriptor.
 */
#include "platform/x11/edid.h"

#include <algorithm>
#include <array>

namespace tessarin {

std::optional<std::string> edid_monitor_name(std::span<const uint8_t> edid) {
  static constexpr std::array<uint8_t, 8> kHeader{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  if (edid.size() < 128 || !std::equal(kHeader.begin(), kHeader.end(), edid.begin())) return std::nullopt;

  // Four 18-byte descriptors; display descriptors start with a zero pixel clock.
  for (size_t offset : {54u, 72u, 90u, 108u}) {
    auto d = edid.subspan(offset, 18);
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xfc) continue;
    std::string name;
    // Up to 13 text bytes: a newline ends the name, any other non-printable byte rejects it, and
    // trailing spaces are trimmed.
    for (uint8_t c : d.subspan(5, 13)) {
      if (c == 0x0a) break;
      if (c < 0x20 || c > 0x7e) return std::nullopt;
      name.push_back(static_cast<char>(c));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return std::nullopt;
}

}  // namespace tessarin
