#include "shell/test_support.h"

#include "shell/main_thread.h"
#include "shell/qt_app.h"
#include "shell/tray_icon.h"

namespace tessarin::shell::test_support {
namespace {

template <class F>
auto with_tray(App& app, const std::string& tray_id, F action) {
  return run_on_main([&]() -> decltype(action(std::declval<TrayIcon&>())) {
    auto* shell = dynamic_cast<QtApp*>(&app);
    if (shell == nullptr) return fail("not the Qt shell");
    TrayIcon* tray = shell->tray(tray_id);
    if (tray == nullptr) return fail("no tray icon");
    return action(*tray);
  });
}

}  // namespace

Status trigger_tray_menu(App& app, const std::string& item_id, const std::string& tray_id) {
  return with_tray(app, tray_id, [&](TrayIcon& tray) { return tray.trigger_menu(item_id); });
}

Status trigger_tray_click(App& app, TrayIconEvent event, const std::string& tray_id) {
  return with_tray(app, tray_id, [&](TrayIcon& tray) -> Status {
    tray.trigger_icon(event);
    return {};
  });
}

Result<std::string> tray_tooltip(App& app, const std::string& tray_id) {
  return with_tray(app, tray_id, [](TrayIcon& tray) -> Result<std::string> { return tray.tooltip().toStdString(); });
}

Status choose_in_save_dialog(App& app, const std::string& path) {
  auto* shell = dynamic_cast<QtApp*>(&app);
  if (shell == nullptr) return fail("not the Qt shell");
  shell->remember_save_dialog_choice(path);
  return {};
}

}  // namespace tessarin::shell::test_support
