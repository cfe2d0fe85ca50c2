// Control commands of the test build only: the end-to-end suites reach the tray's handlers, build
// windows with any label and trigger the fatal-error path through them. The release program is
// linked without this file, so none of these names exists there.
#include <string>

#include "app.h"
#include "crash.h"
#include "json.h"
#include "tray.h"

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
  if (call.name == "__test_fatal") {
    tessarin::fatal(arg(call, "message"));
  }
  return false;
}
