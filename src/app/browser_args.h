// The flags handed to the embedded browser through "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS".
#pragma once

#include <optional>
#include <string>

namespace tessarin {

inline constexpr const char* kBrowserArgumentsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr const char* kDefaultBrowserArguments = "--disable-http2 --disable-quic";
inline constexpr const char* kScreenCaptureFlag = "--auto-select-screen-capture-source";

// The arguments to use given the variable's value (nothing when it is unset or not valid UTF-8):
// a blank value becomes the defaults; the screen-capture flag is appended unless the value
// already contains it anywhere.
std::string compute_browser_arguments(std::optional<std::string> raw);

// Reads the variable, sets it to compute_browser_arguments() of its value, logs the result and
// returns it. A failure to set the variable is fatal.
std::string apply_webview2_arguments();

}  // namespace tessarin
