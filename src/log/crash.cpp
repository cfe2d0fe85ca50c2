#include "log/crash.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <string>

#include "log/crash_internal.h"
#include "log/logger.h"
#include "platform/files/paths.h"
#include "platform/files/unique_fd.h"

namespace tessarin {
namespace {

std::atomic<bool> g_hook_installed{false};
// A failure inside the hook itself must not run the hook again.
thread_local bool t_in_hook = false;

void append_to_crash_log(const std::string& line) {
  const std::string path = crash_log_path().string();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) (void)write_all(fd.get(), line);
}

[[noreturn]] void on_terminate() {
  std::optional<std::string> message;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& error) {
      message = error.what();
    } catch (...) {
      message = "uncaught exception of unknown type";
    }
  } else {
    message = "terminate called without an active exception";
  }
  crash_hook(CrashSite{"<unknown>", 0, 0}, message);
}

}  // namespace

std::string crash_text(const CrashSite& site, const std::optional<std::string_view>& message) {
  std::string text = fmt::format("panicked at {}:{}:{}", site.file, site.line, site.column);
  if (message) {
    text += ":\n";
    text += *message;
  }
  return text;
}

void crash_hook(const CrashSite& site, const std::optional<std::string_view>& message) {
  if (t_in_hook) std::abort();
  t_in_hook = true;
  try {
    const std::string text = crash_text(site, message);
    logger::log(logger::Level::Error, "panic", text);
    append_to_crash_log("[panic] " + text + "\n");
  } catch (...) {
    // Out of memory while reporting: abort without the report.
  }
  std::abort();
}

std::filesystem::path crash_log_path() { return paths::state_home() / kCrashLogName; }

void install_crash_hook() {
  // Made now, so that the hook has only a file to open when the time comes.
  (void)paths::create_private_dirs(paths::state_home());
  std::set_terminate(on_terminate);
  g_hook_installed.store(true);
}

void fatal(std::string_view message, std::source_location site) {
  const CrashSite where{site.file_name(), site.line(), site.column()};
  const std::optional<std::string_view> text =
      message.empty() ? std::nullopt : std::optional<std::string_view>(message);
  if (g_hook_installed.load()) crash_hook(where, text);
  // Before the hook is installed the default report goes to standard error.
  std::fputs((crash_text(where, text) + "\n").c_str(), stderr);
  std::abort();
}

}  // namespace tessarin
