// Test-only control of the shell, for the test build of the program: the same paths a user's
// tray click takes. The release program never calls these.
#pragma once

#include <string>

#include "base/result.h"
#include "context/app.h"

namespace tessarin::shell::test_support {

// Fires the menu item `item_id` of the tray icon `tray_id` (the first icon when empty).
Status trigger_tray_menu(App& app, const std::string& item_id, const std::string& tray_id = {});
// Reports a click on the tray icon to its handler (a left click, released, by default).
Status trigger_tray_click(App& app, TrayIconEvent event = {}, const std::string& tray_id = {});
// The tray icon's current tooltip.
Result<std::string> tray_tooltip(App& app, const std::string& tray_id = {});
// Records `path` as if the user had picked it in the save dialog (which cannot be clicked in a
// headless test).
Status choose_in_save_dialog(App& app, const std::string& path);
// Answers the open save dialog as a user would: picks `path` and accepts, or cancels when `path`
// is empty. Answers the file the dialog offered before the pick; fails when none is open.
Result<std::string> answer_save_dialog(App& app, const std::string& path);
// The graphics API the scene graph draws the web view of window `label` with, as the Qt Quick
// window behind the view reports it: "software", "opengl", "vulkan", ... ("unknown" for any other).
Result<std::string> graphics_api(App& app, const std::string& label);

}  // namespace tessarin::shell::test_support
