// The tray icon with its five-item menu, and the main window's native behaviour: maximize
// disabled, close turned into hide while "minimizeOnClose" is on, capture stopped when the window
// is destroyed, and the window rebuilt from the tray when it no longer exists.
#pragma once

#include <string>

#include "base/result.h"
#include "context/app.h"

namespace tessarin::tray {

inline constexpr const char* kMainWindow = "main";

Status create_tray(App& app);
void on_menu_event(App& app, const std::string& id);
void on_icon_event(App& app, const TrayIconEvent& event);
void show_main_window(App& app);
void rebuild_main_window(App& app);

}  // namespace tessarin::tray

namespace tessarin {

void install_main_window_handler(App& app, const std::string& label);
void apply_main_window_constraints(App& app, const std::string& label);
void stop_capture_on_destroy();

}  // namespace tessarin
