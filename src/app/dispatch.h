// The one door from the pages into the program: the 36 named commands, their argument kinds and
// whether each runs inline on the main thread or as a task.
#pragma once

#include <span>
#include <string_view>

#include "context/app.h"

namespace tessarin {

enum class CommandMode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// Handles one call from a page. Answers false, without answering the call, when the name is
// none of the program's commands (the shell then rejects it as unknown). Runs on the main thread.
bool dispatch_command(App& app, CommandCall call);

// The command set, in table order.
std::span<const CommandInfo> command_set();

}  // namespace tessarin
