// The permission grants of the page bridge: which of the shell's own operations pages of our
// assets may call, and from which windows. The program's commands are not subject to them.
#pragma once

#include <vector>

#include "context/app_context.h"

namespace tessarin {

// One grant per operation the pages use, each to the windows "about", "main", "remote-view-*"
// and "settings". Anything not listed (minimize, dragging, store, clipboard, opener, ...) is
// refused.
std::vector<CommandGrant> command_grants();

}  // namespace tessarin
