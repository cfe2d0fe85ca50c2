// Start-up and lifecycle: the fixed order in which the program prepares logging, the browser
// arguments, the crash hook and the webview shell, the setup run once the shell is ready, and the
// single-instance hand-over.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "context/app.h"

namespace tessarin {

// The start-up sequence; hands the main thread to the shell's event loop and never returns.
[[noreturn]] void run_app(int argc, char** argv);

// Runs once on the main thread after the shell created the main window.
Status setup_app(App& app);

// Another start of the program handed over to this one.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
// The program's last steps on the main thread, whatever asked it to end (the tray's "quit", an
// end signal): stops a running capture and releases all held input.
void prepare_exit(App& app);

// Brings the autostart registration in line with the stored wish "autoStart".
void reconcile_autostart(App& app);

// The command handler given to the shell: test builds put their control commands in front of
// the program's own (see tests/hooks); release builds have none.
bool handle_command(App& app, CommandCall call);

}  // namespace tessarin
