// The crash hook's parts, for tests and for code that reports a failure site of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin {

inline constexpr const char* kCrashLogName = "kestrowl-host-crash.log";

struct CrashSite {
  std::string_view file;
  uint32_t line = 0;
  uint32_t column = 0;
};

// "panicked at {file}:{line}:{column}", then ":\n" and the message when there is one.
std::string crash_text(const CrashSite& site, const std::optional<std::string_view>& message);

// The crash log: kCrashLogName in the user's state folder (paths::state_home), apart from the
// daily logs and whatever APPDATA holds.
std::filesystem::path crash_log_path();

// Logs the failure (queued only), appends "[panic] {text}\n" to the crash log and aborts.
// Nothing unwinds.
[[noreturn]] void crash_hook(const CrashSite& site, const std::optional<std::string_view>& message);

}  // namespace tessarin
