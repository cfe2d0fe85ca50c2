/*
 * Carries out the small host commands the pages call, each a thin step over App, the config store
 * or the logger. The access code lives under one store key. The paused flag and the viewer counter
 * are process-wide atomics. Viewer windows get a fresh numbered label on each open. Settings and
 * about are single windows that open_single_window looks up under one static mutex each.
 */
#include "host/host_commands.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/product.h"
#include "base/text_util.h"
#include "context/config_store.h"
#include "host/clipboard.h"
#include "log/logger.h"

#ifndef TESSARIN_UPDATE_SITE
#error "TESSARIN_UPDATE_SITE (the update site, scheme://host[:port]) is set by the build"
#endif

namespace tessarin {

// This joins the build-set site and "/" by literal concatenation. Because of the slash, a host
// that only begins with the site's host and has more characters after it fails the prefix check.
const std::string_view DOWNLOAD_URL_PREFIX = TESSARIN_UPDATE_SITE "/";

namespace {

constexpr const char* kAccessCodeKey = "accessCode";

// The code goes into the page address as one query value: everything but the unreserved
// characters is escaped, so a code can never add parameters or a fragment to the address.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    // Each UTF-8 byte is escaped on its own, in upper-case hex: "a b&c" gives "a%20b%26c".
    if (unreserved) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string system_host_name() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even when
  // truncated. A failed call or invalid UTF-8 gives an empty name, which choose_hostname turns
  // into "本机".
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return text::is_valid_utf8(buf) ? std::string(buf) : std::string();
}

// Looks the window up and shows it, or builds it; the lock keeps two quick calls from both
// finding it absent and building it twice.
Status open_single_window(App& app, const WindowDef& def, std::mutex& lock, const char* failure) {
  std::lock_guard guard(lock);
  if (app.has_window(def.label)) {
    (void)app.show_window(def.label);
    (void)app.focus_window(def.label);
    return {};
  }
  // `failure` holds one "{}" for the build error; fmt::runtime is needed because it is not a
  // compile-time format string.
  if (auto s = app.build_window(def); !s) return fail(fmt::format(fmt::runtime(failure), s.error()));
  return {};
}

}  // namespace

std::optional<std::string> get_access_code(App& app) { return config_store::get_string(app, kAccessCodeKey); }

Status save_access_code(App& app, const std::string& code) {
  return config_store::set_string(app, kAccessCodeKey, code);
}

Status clear_access_code(App& app) {
  auto store = config_store::open(app);
  if (!store) return fail(store.error());
  (*store)->remove(kAccessCodeKey);
  return {};
}

Status copy_access_code(App& app) {
  auto code = config_store::get_string(app, kAccessCodeKey);
  if (!code) return fail("还没有访问码可复制");
  return app.clipboard_write_text(*code);
}

bool get_paused() { return SERVICE_PAUSED.load(); }

void set_paused(App& app, bool paused) {
  SERVICE_PAUSED.store(paused);
  // The tooltip and the event follow on every call, also when the value did not change.
  (void)app.set_tray_tooltip(kTrayId, paused ? kTooltipPaused : kTooltipRunning);
  (void)app.emit("service-paused", paused);
}

Status set_autostart(App& app, bool enabled) {
  // The system setting changes first. If that fails, the stored "autoStart" and the event are left
  // untouched.
  if (auto s = enabled ? app.autostart_enable() : app.autostart_disable(); !s) return s;
  auto store = config_store::open(app);
  if (!store) return fail(store.error());
  (*store)->set("autoStart", enabled);
  (void)app.emit("autostart-changed", enabled);
  return {};
}

bool get_autostart(App& app) {
  auto r = app.autostart_is_enabled();
  // An error while asking counts as off.
  return r && *r;
}

std::string choose_hostname(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                            std::string_view system_name) {
  // The first source that is set wins even when blank: COMPUTERNAME "  " gives "本机" without
  // HOSTNAME being consulted.
  std::string_view chosen = computername ? *computername : hostname ? *hostname : system_name;
  chosen = text::trim(chosen);
  return chosen.empty() ? std::string("本机") : std::string(chosen);
}

std::string get_hostname() {
  const auto computername = text::env_utf8("COMPUTERNAME");
  const auto hostname = computername ? std::nullopt : text::env_utf8("HOSTNAME");
  // The system is asked only when neither variable names the machine.
  const std::string system_name = computername || hostname ? std::string() : system_host_name();
  return choose_hostname(computername, hostname, system_name);
}

Json get_app_version() { return Json{{"version", kVersion}, {"date", kBuildDate}}; }

Status notify_connection(App& app) { return app.notify(kProductName, "有人正在远程连接你的电脑"); }

WindowDef remote_view_definition(uint64_t number, std::string_view trimmed_code) {
  WindowDef def;
  def.label = fmt::format("remote-view-{}", number);
  // Number 3 and code "ab c" give label "remote-view-3" and page "remote-view.html?code=ab%20c";
  // the title shows the code unescaped.
  def.page = fmt::format("remote-view.html?code={}", percent_encode(trimmed_code));
  def.title = fmt::format("{} · {}", kProductName, trimmed_code);
  def.width = 1280;
  def.height = 800;
  def.resizable = true;
  def.centered = true;
  return def;
}

WindowDef settings_definition() {
  WindowDef def;
  def.label = kSettingsWindow;
  def.page = "settings.html";
  def.title = "设置";
  def.width = 480;
  def.height = 600;
  def.resizable = false;
  def.maximizable = false;
  def.centered = true;
  return def;
}

WindowDef about_definition() {
  WindowDef def;
  def.label = kAboutWindow;
  def.page = "about.html";
  def.title = fmt::format("关于 {}", kProductName);
  def.width = 400;
  def.height = 500;
  def.resizable = false;
  def.maximizable = false;
  def.centered = true;
  return def;
}

Status open_remote_view(App& app, const std::string& code) {
  const std::string_view trimmed = text::trim(code);
  if (trimmed.empty()) return fail("访问码不能为空");
  // fetch_add returns the value before the increase, so the first viewer is remote-view-0 and
  // concurrent opens never share a label.
  const uint64_t n = REMOTE_VIEW_SEQ.fetch_add(1);
  const WindowDef def = remote_view_definition(n, trimmed);
  if (auto s = app.build_window(def); !s) return fail(fmt::format("打开远程桌面窗口失败：{}", s.error()));
  // A viewer closed before its page could give its clipboard watch back must not keep it.
  release_clipboard_watches_on_destroy(app, def.label);
  return {};
}

Status open_settings(App& app) {
  static std::mutex lock;
  return open_single_window(app, settings_definition(), lock, "打开设置窗口失败：{}");
}

Status open_about_window(App& app) {
  static std::mutex lock;
  return open_single_window(app, about_definition(), lock, "打开关于窗口失败：{}");
}

Status open_download_url(App& app, const std::string& url) {
  if (!url.starts_with(DOWNLOAD_URL_PREFIX)) {
    // Standard error, not the log file: the refusal is a diagnostic for whoever runs the program.
    const std::string line = fmt::format("[update] 拒绝打开非白名单 URL: {}\n", url);
    std::fwrite(line.data(), 1, line.size(), stderr);
    return fail("下载地址不在白名单内，已拒绝打开");
  }
  if (auto s = app.open_url(url); !s) return fail(fmt::format("打开浏览器失败：{}", s.error()));
  return {};
}

void log_from_frontend(const std::string& level, const std::string& module, const std::string& message) {
  std::string lower = level;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  logger::Level l = logger::Level::Info;
  // Matching ignores ASCII case; any other level, "debug" included, is logged as Info.
  if (lower == "warn") l = logger::Level::Warn;
  else if (lower == "error") l = logger::Level::Error;
  logger::log(l, module, message);
}

}  // namespace tessarin
