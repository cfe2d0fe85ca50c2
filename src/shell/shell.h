// The webview shell's public face, free of Qt: start-up registers facilities, the setup callback
// and the command handler on a Builder, builds the application from the AppContext and hands the
// main thread to the event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "context/app.h"
#include "context/app_context.h"

namespace tessarin::shell {

enum class Facility { SingleInstance, Store, Autostart, Notifications, Clipboard, Opener, Dialogs };

using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
using SetupCallback = std::function<Status(App& app)>;
// Runs on the main thread once the event loop has ended, before the stores are flushed and the
// process ends: whatever the program must let go of first (a capture, held input).
using ExitCallback = std::function<void(App& app)>;
// Answers whether the name is one of the program's commands; when true the call's answer has
// been or will be given by the handler.
using CommandHandler = std::function<bool(App& app, CommandCall call)>;

class Builder {
 public:
  // Facilities are initialised by build() in the order they were registered.
  Builder& facility(Facility facility);
  Builder& on_second_instance(SecondInstanceCallback callback);
  Builder& setup(SetupCallback callback);
  Builder& on_exit(ExitCallback callback);
  Builder& command_handler(CommandHandler handler);
  // Flags handed to the embedded Chromium.
  Builder& browser_arguments(std::string arguments);

  struct Parts;
  std::shared_ptr<Parts> parts;
  Builder();
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop on the calling (main) thread; ends the process with the exit code. An
  // exit request, and SIGTERM, SIGINT or SIGHUP (exit code 0), end the loop the same way.
  [[noreturn]] virtual void run() = 0;
};

// Builds the application: initialises the facilities in registration order. A second start of
// the program hands its arguments and working folder to the running instance and ends the
// process with code 0 here. Errors are the shell's texts.
Result<std::unique_ptr<Application>> build(Builder builder, AppContext context, int argc, char** argv);

}  // namespace tessarin::shell
