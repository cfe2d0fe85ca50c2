// Diagnostic lines of the H.264 path on standard error ("[M1]" lines), and the switch of its
// event traces.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tessarin {

// Writes one line in one call, so lines of different threads do not interleave.
inline void m1_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// TESSARIN_H264_DEBUG present (any value): event traces on. Read at every trace point, so it
// can be switched while the program runs.
inline bool h264_debug_enabled() { return std::getenv("TESSARIN_H264_DEBUG") != nullptr; }

}  // namespace tessarin
