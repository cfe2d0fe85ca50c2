// The process start-up sequence: logging, browser arguments, crash hook, the shell's facilities
// and callbacks, the application context on its own large stack, then the event loop.
#include <pthread.h>

#include <fmt/format.h>

#include "app/browser_args.h"
#include "app/dispatch.h"
#include "app/lib.h"
#include "base/product.h"
#include "context/app_context.h"
#include "log/crash.h"
#include "log/logger.h"
#include "shell/shell.h"

// Defined only by the test build of the program.
extern bool tessarin_test_hook_command(tessarin::App& app, tessarin::CommandCall& call) __attribute__((weak));

namespace tessarin {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

// The context is built on a thread with an 8 MiB stack and moved back to the caller.
AppContext build_context_on_large_stack() {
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
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

bool handle_command(App& app, CommandCall call) {
  if (tessarin_test_hook_command && tessarin_test_hook_command(app, call)) return true;
  return dispatch_command(app, std::move(call));
}

void run_app(int argc, char** argv) {
  logger::init();
  logger::info("app", fmt::format("程序启动 version={}", kVersion));
  std::string browser_args = apply_webview2_arguments();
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
      .on_exit([](App& app) { prepare_exit(app); })
      .command_handler([](App& app, CommandCall call) { return handle_command(app, std::move(call)); })
      .browser_arguments(browser_args);

  AppContext context = build_context_on_large_stack();

  auto application = shell::build(std::move(builder), std::move(context), argc, argv);
  if (!application) fatal(fmt::format("error while running tessarin application: {}", application.error()));
  (*application)->run();
  // run() ends the process itself; coming back from it is a broken promise of the shell.
  fatal("the event loop returned");
}

}  // namespace tessarin
