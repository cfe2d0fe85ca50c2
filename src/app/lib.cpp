#include "app/lib.h"

#include <fmt/format.h>

#include "app/tray.h"
#include "capture/capture.h"
#include "inject/inject.h"
#include "base/product.h"
#include "context/config_store.h"
#include "log/logger.h"

namespace tessarin {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

Status setup_app(App& app) {
  if (auto s = tray::create_tray(app); !s) return fail(fmt::format("创建托盘失败：{}", s.error()));
  logger::info("app", "系统托盘创建完成");

  const bool has_main = app.has_window(tray::kMainWindow);
  if (has_main) {
    install_main_window_handler(app, tray::kMainWindow);
    apply_main_window_constraints(app, tray::kMainWindow);
  }

  const bool minimize = config_store::get_bool(app, "minimizeOnStart");
  logger::info("app", fmt::format("启动配置：minimizeOnStart={}", bool_text(minimize)));
  if (minimize && has_main) {
    (void)app.hide_window(tray::kMainWindow);
    (void)app.notify(kProductName, "程序在后台运行中，点击托盘图标可打开主窗口");
  }

  reconcile_autostart(app);

  logger::info("app", "初始化完成，进入待连接状态");
  return {};
}

void reconcile_autostart(App& app) {
  auto store = config_store::open(app);
  bool wish = false;
  if (store) {
    auto value = (*store)->get("autoStart");
    wish = value && value->is_boolean() && value->get<bool>();
  }
  auto registered_r = app.autostart_is_enabled();
  const bool registered = registered_r && *registered_r;
  // A settings file that cannot be read says nothing about the user's wish: leave the
  // registration alone rather than remove it.
  if (store && wish != registered) {
    if (wish) (void)app.autostart_enable();
    else (void)app.autostart_disable();
  }
  logger::info("app", fmt::format("开机自启：配置={} 系统已注册={}", bool_text(wish), bool_text(registered)));
}

void prepare_exit(App&) {
  // What the tray's "quit" and the end signals let go of before the stores are flushed: a
  // capture still running, and keys, buttons and spare keycodes the controller left held.
  capture_sessions().request_stop();
  if (auto stopped = stop_active_capture(); !stopped) logger::warn("app", stopped.error());
  if (auto released = inject::release_held_input(); !released)
    logger::warn("app", fmt::format("退出时释放按键失败：{}", released.error()));
  logger::info("app", "程序退出");
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  if (app.has_window(tray::kMainWindow)) {
    (void)app.show_window(tray::kMainWindow);
    (void)app.focus_window(tray::kMainWindow);
  }
  (void)app.emit("single-instance-focus", nullptr);
}

}  // namespace tessarin
