// Fatal internal errors: the crash hook logs the failure, appends one line to the crash log and
// the process aborts at once (no unwinding, no exit handlers).
#pragma once

#include <source_location>
#include <string_view>

namespace tessarin {

// Installs the crash hook for uncaught exceptions (std::set_terminate) and fatal().
void install_crash_hook();

// A failed internal expectation: runs the crash hook with this site and message, then aborts.
[[noreturn]] void fatal(std::string_view message, std::source_location site = std::source_location::current());

}  // namespace tessarin
