// Product constants shared by start-up, the version command, titles and the about pages.
#pragma once

namespace tessarin {

inline constexpr const char* kProductName = "Tessarin";
inline constexpr const char* kVersion = "1.1.13";
inline constexpr const char* kBuildDate = "2026-11-19";
inline constexpr const char* kIdentifier = "com.kestrowl.host";

}  // namespace tessarin
