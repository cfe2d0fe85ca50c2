/*
 * Starts the program: logging comes up first, then the browser arguments and the crash hook. A
 * shell builder is then given its facilities and its second-instance, setup and command callbacks.
 * The application context is built on a large-stack thread, and the shell application is built
 * from both and run. setup_app runs as the builder's setup callback and prepares the tray, the
 * main window, minimize-on-start and the autostart registration. Commands reach dispatch_command
 * through handle_command, which first lets a test-build hook claim them.
 */
#include "lib.h"

#include <pthread.h>

#include <fmt/format.h>

#include "app_context.h"
#include "browser_args.h"
#include "config_store.h"
#include "crash.h"
#include "dispatch.h"
#include "logger.h"
#include "product.h"
#include "shell/shell.h"
#include "tray.h"

// Defined only by the test build of the program.
extern bool tessarin_test_hook_command(tessarin::App& app, tessarin::CommandCall& call) __attribute__((weak));

namespace tessarin {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// The context is built on a thread with an 8 MiB stack and moved back to the caller.
AppContext build_context_on_large_stack() {
  // The thread writes its result into this local through the void* argument; the lambda has no
  // captures, so it converts to the function pointer pthread_create takes.
  struct Job {
    AppContext context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        static_cast<Job*>(p)->context = build_app_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // When the thread cannot be created, fatal aborts, so the join below only runs on a started
  // thread and the move reads a finished write.
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

bool handle_command(App& app, CommandCall call) {
  // Without a linked definition the weak symbol's address is null and the hook is skipped; a true
  // result means the hook handled the call.
  if (tessarin_test_hook_command && tessarin_test_hook_command(app, call)) return true;
  return dispatch_command(app, std::move(call));
}

void run_app(int argc, char** argv) {
  logger::init();
  logger::info("app", fmt::format("程序启动 version={}", kVersion));
  std::string browser_args = apply_webview2_arguments();
  // Installed after logger::init so crash reports also reach the log; a fatal before this point
  // only prints to standard error.
  install_crash_hook();

  shell::Builder builder;
  builder.facility(shell::Facility::SingleInstance)
      .facility(shell::Facility::Store)
      .facility(shell::Facility::Autostart)
      .facility(shell::Facility::Notifications)
      .facility(shell::Facility::Clipboard)
      .facility(shell::Facility::Opener)
      .facility(shell::Facility::Dialogs)
      .on_second_instance([](App& app, std::vector<std::string> args, std::string cwd) {
        on_second_instance(app, args, cwd);
      })
      .setup([](App& app) { return setup_app(app); })
      .command_handler([](App& app, CommandCall call) { return handle_command(app, std::move(call)); })
      .browser_arguments(browser_args);

  AppContext context = build_context_on_large_stack();

  auto application = shell::build(std::move(builder), std::move(context), argc, argv);
  if (!application) fatal(fmt::format("error while running tessarin application: {}", application.error()));
  (*application)->run();
}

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
  // Hiding and the background notification happen only when the setting is on and a main window
  // exists; their failures are ignored.
  if (minimize && has_main) {
    (void)app.hide_window(tray::kMainWindow);
    (void)app.notify(kProductName, "程序在后台运行中，点击托盘图标可打开主窗口");
  }

  reconcile_autostart(app);

  logger::info("app", "初始化完成，进入待连接状态");
  return {};
}

// Makes the system registration match the stored autoStart value. A missing or non-boolean value
// counts as false, and a failed query counts as not registered: with autoStart true and nothing
// registered, enable runs; with it false and a registration present, disable runs.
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

// The second launch's arguments and working folder are ignored; the event is emitted even when no
// main window exists.
void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  if (app.has_window(tray::kMainWindow)) {
    (void)app.show_window(tray::kMainWindow);
    (void)app.focus_window(tray::kMainWindow);
  }
  (void)app.emit("single-instance-focus", nullptr);
}

}  // namespace tessarin
