// Small host-side state and commands the pages use: the access code, the paused flag, autostart,
// the machine's name and the program's version, the connection notification, the secondary
// windows, the download link and page logging.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "context/app.h"

namespace tessarin {

// Whether the user paused the host service. Not persisted; capture and input never read it.
inline std::atomic<bool> SERVICE_PAUSED{false};

// Numbers the viewer windows; the value before each increase names the next window.
inline std::atomic<uint64_t> REMOTE_VIEW_SEQ{0};

// "https://" + the update site's host (a build setting) + "/"; the only links we hand to the
// browser start with it.
extern const std::string_view DOWNLOAD_URL_PREFIX;

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kTooltipRunning = "远程被控端 · 运行中";
inline constexpr const char* kTooltipPaused = "远程被控端 · 已暂停（点「暂停服务」可恢复）";
inline constexpr const char* kSettingsWindow = "settings";
inline constexpr const char* kAboutWindow = "about";

// Access code under the store key "accessCode".
std::optional<std::string> get_access_code(App& app);
Status save_access_code(App& app, const std::string& code);
Status clear_access_code(App& app);
Status copy_access_code(App& app);

bool get_paused();
void set_paused(App& app, bool paused);

Status set_autostart(App& app, bool enabled);
bool get_autostart(App& app);

// The machine's name: "COMPUTERNAME", else "HOSTNAME", else the system's host name; "本机" when
// the chosen text is blank.
std::string get_hostname();
// The same choice from given sources; an empty optional is unset (or not valid UTF-8).
std::string choose_hostname(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                            std::string_view system_name);

Json get_app_version();

Status notify_connection(App& app);

Status open_remote_view(App& app, const std::string& code);
Status open_settings(App& app);
Status open_about_window(App& app);
// The window definitions of the secondary windows.
WindowDef remote_view_definition(uint64_t number, std::string_view trimmed_code);
WindowDef settings_definition();
WindowDef about_definition();

Status open_download_url(App& app, const std::string& url);

void log_from_frontend(const std::string& level, const std::string& module, const std::string& message);

}  // namespace tessarin
