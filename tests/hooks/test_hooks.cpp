// Control commands of the test build only: the end-to-end suites reach the tray's handlers, read
// its tooltip, build windows with any label, stand in for the user's pick in the save dialog, read
// how a window's web view is drawn and trigger the fatal-error path through them. The release
// program is linked without this file, so none of these names exists there.
#include <string>

#include "app/tray.h"
#include "base/json.h"
#include "context/app.h"
#include "log/crash.h"
#include "shell/test_support.h"

using tessarin::App;
using tessarin::CommandCall;
using tessarin::Json;

namespace {

std::string arg(const CommandCall& call, const char* key) {
  if (call.args.is_object() && call.args.contains(key) && call.args[key].is_string())
    return call.args[key].get<std::string>();
  return {};
}

}  // namespace

bool tessarin_test_hook_command(App& app, CommandCall& call) {
  if (call.name == "__test_tray_menu") {
    call.answer->resolve(nullptr);
    tessarin::tray::on_menu_event(app, arg(call, "id"));
    return true;
  }
  if (call.name == "__test_tray_click") {
    tessarin::TrayIconEvent e;  // a left click, released
    tessarin::tray::on_icon_event(app, e);
    call.answer->resolve(nullptr);
    return true;
  }
  if (call.name == "__test_build_window") {
    tessarin::WindowDef def;
    def.label = arg(call, "label");
    def.page = arg(call, "page");
    def.title = def.label;
    auto s = app.build_window(def);
    if (s) call.answer->resolve(nullptr);
    else call.answer->reject(s.error());
    return true;
  }
  if (call.name == "__test_tray_tooltip") {
    auto tooltip = tessarin::shell::test_support::tray_tooltip(app, "main-tray");
    if (tooltip) call.answer->resolve(*tooltip);
    else call.answer->reject(tooltip.error());
    return true;
  }
  if (call.name == "__test_has_window") {
    call.answer->resolve(app.has_window(arg(call, "label")));
    return true;
  }
  if (call.name == "__test_choose_in_save_dialog") {
    auto chosen = tessarin::shell::test_support::choose_in_save_dialog(app, arg(call, "path"));
    if (chosen) call.answer->resolve(nullptr);
    else call.answer->reject(chosen.error());
    return true;
  }
  if (call.name == "__test_answer_save_dialog") {
    auto offered = tessarin::shell::test_support::answer_save_dialog(app, arg(call, "path"));
    if (offered) call.answer->resolve(*offered);
    else call.answer->reject(offered.error());
    return true;
  }
  if (call.name == "__test_graphics_api") {
    auto api = tessarin::shell::test_support::graphics_api(app, arg(call, "label"));
    if (api) call.answer->resolve(*api);
    else call.answer->reject(api.error());
    return true;
  }
  if (call.name == "__test_fatal") {
    tessarin::fatal(arg(call, "message"));
  }
  return false;
}
