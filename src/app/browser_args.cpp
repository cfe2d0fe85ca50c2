/*
 * Works out the embedded browser's extra flags from the environment variable's current value and
 * writes them back before the browser starts. It logs the result, and the program ends if the
 * variable cannot be set.
 */
#include "app/browser_args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "base/text_util.h"
#include "log/crash.h"
#include "log/logger.h"

namespace tessarin {

std::string compute_browser_arguments(std::optional<std::string> raw) {
  std::string value = raw.value_or(std::string());
  // For example, "   " becomes "--disable-http2 --disable-quic
  // --auto-select-screen-capture-source".
  if (text::trim(value).empty()) {
    value = kDefaultBrowserArguments;
  } else if (value.find(kScreenCaptureFlag) != std::string::npos) {
    return value;
  }
  return value + " " + kScreenCaptureFlag;
}

std::string apply_webview2_arguments() {
  std::string arguments = compute_browser_arguments(text::env_utf8(kBrowserArgumentsVariable));
  if (::setenv(kBrowserArgumentsVariable, arguments.c_str(), 1) != 0) {
    fatal(fmt::format("设置环境变量 {} 失败：{}", kBrowserArgumentsVariable, std::strerror(errno)));
  }
  logger::info("webview2", fmt::format("WebView2 附加参数: {}", arguments));
  return arguments;
}

}  // namespace tessarin
