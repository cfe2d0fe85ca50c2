// Reads back what the program's logger wrote. The first capture in a test process starts the
// program's logger in a private folder; each capture sees the records logged after it was made.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin::testing {

struct LoggedRecord {
  std::string timestamp;
  std::string level;
  std::string target;
  std::string message;  // continuation lines joined with "\n"
};

class LogCapture {
 public:
  LogCapture();

  // Every record logged since construction, once the writer has written them all.
  std::vector<LoggedRecord> records() const;
  // How many of those records have this level, target and message.
  size_t count(std::string_view level, std::string_view target, std::string_view message) const;

  static const std::filesystem::path& folder();

 private:
  std::string begin_marker_;
};

}  // namespace tessarin::testing
