// Reading the monitor's own name out of its EDID block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessarin {

// The text of the monitor-name descriptor (tag 0xFC) of a base EDID block, without its line end
// and padding. Nothing when the block is not an EDID, has no such descriptor, or the name is not
// printable ASCII.
std::optional<std::string> edid_monitor_name(std::span<const uint8_t> edid);

}  // namespace tessarin
