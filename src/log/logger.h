// Daily log files written by one "log-writer" thread; callers only queue records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tessarin::logger {

enum class Level : uint8_t { Info = 0, Warn = 1, Error = 2 };

// Creates the log folder and starts the writer (which first prunes files older than 7 days).
// When the folder cannot be created, says so on standard error and leaves logging off.
void init();

// Queues one record stamped with the local time. Never blocks, never fails; does nothing while
// logging is off.
void log(Level level, std::string_view target, std::string_view message);

// Waits up to `timeout` until every record queued so far is written (or sent to standard error);
// for the last moments before the process ends, when the writer thread would be cut off.
void flush(std::chrono::milliseconds timeout);

inline void info(std::string_view target, std::string_view message) { log(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { log(Level::Warn, target, message); }
inline void error(std::string_view target, std::string_view message) { log(Level::Error, target, message); }

}  // namespace tessarin::logger
