#include "app/tray.h"

#include <fmt/format.h>

#include "capture/capture.h"
#include "context/app_context.h"
#include "context/config_store.h"
#include "host/clipboard.h"
#include "host/host_commands.h"
#include "log/logger.h"

namespace tessarin::tray {

Status create_tray(App& app) {
  const auto& icon = app.context().default_icon;
  if (!icon) return fail("缺少默认窗口图标，无法创建托盘");
  TraySpec spec;
  spec.id = kTrayId;
  spec.icon = *icon;
  spec.tooltip = kTooltipRunning;
  spec.menu = {
      {"show", "显示主窗口"}, {"copy_code", "复制访问码"}, {"pause", "暂停服务"},
      {"settings", "设置"},   {"quit", "退出"},
  };
  spec.menu_on_left_click = false;
  spec.on_menu = [&app](const std::string& id) { on_menu_event(app, id); };
  spec.on_icon = [&app](const TrayIconEvent& e) { on_icon_event(app, e); };
  return app.create_tray(std::move(spec));
}

void on_menu_event(App& app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "pause") {
    // Ask for the opposite of the current state; the host page answers with set_paused.
    (void)app.emit("toggle-pause", !SERVICE_PAUSED.load());
  } else if (id == "settings") {
    show_main_window(app);
    (void)app.emit("open-settings", nullptr);
  } else if (id == "copy_code") {
    auto code = get_access_code(app);
    if (!code) return;
    if (auto s = app.clipboard_write_text(*code); !s)
      logger::error("tray", fmt::format("复制访问码失败：{}", s.error()));
  }
}

void on_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind != TrayIconEvent::Kind::Click || event.button != TrayIconEvent::Button::Left ||
      event.state != TrayIconEvent::State::Up)
    return;
  if (!app.has_window(kMainWindow)) return;
  auto visible = app.is_window_visible(kMainWindow);
  if (visible && *visible) {
    (void)app.hide_window(kMainWindow);
  } else {
    (void)app.show_window(kMainWindow);
    (void)app.focus_window(kMainWindow);
  }
}

void show_main_window(App& app) {
  if (app.has_window(kMainWindow)) {
    (void)app.show_window(kMainWindow);
    (void)app.focus_window(kMainWindow);
    return;
  }
  app.spawn([&app] { rebuild_main_window(app); });
}

void rebuild_main_window(App& app) {
  if (auto s = app.build_window(main_window_definition()); !s) {
    logger::error("tray", fmt::format("重建主窗口失败：{}", fmt::format("创建主窗口失败：{}", s.error())));
    return;
  }
  install_main_window_handler(app, kMainWindow);
  apply_main_window_constraints(app, kMainWindow);
  (void)app.show_window(kMainWindow);
  (void)app.focus_window(kMainWindow);
}

}  // namespace tessarin::tray

namespace tessarin {

void install_main_window_handler(App& app, const std::string& label) {
  (void)app.listen_window(label, [&app, label](WindowEvent& event) {
    switch (event.kind) {
      case WindowEventKind::CloseRequested:
        // Read at every request, so a changed setting applies to the next close.
        if (config_store::get_bool(app, "minimizeOnClose")) {
          event.prevent_close = true;
          (void)app.hide_window(label);
        }
        break;
      case WindowEventKind::Destroyed:
        clipboard_drop_window(label);
        app.spawn([] { stop_capture_on_destroy(); });
        break;
      case WindowEventKind::Other:
        break;
    }
  });
}

void apply_main_window_constraints(App& app, const std::string& label) {
  if (auto s = app.set_maximizable(label, false); !s)
    logger::warn("window", fmt::format("禁用最大化按钮失败: {}", s.error()));
  logger::info("window", "主窗口尺寸约束已应用：固定 800x548、不可拖边缘缩放、最大化禁用（位置可拖动）");
}

void stop_capture_on_destroy() {
  capture_sessions().request_stop();
  (void)stop_active_capture();
}

}  // namespace tessarin
