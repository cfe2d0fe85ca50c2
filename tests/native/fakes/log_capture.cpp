/*
 * Captures the records the program's own logger writes during a test. The first use starts the
 * global logger into a temporary folder. Each capture logs a unique begin marker; records logs a
 * fresh end marker, rereads every log file until that marker shows up, and returns the records
 * between the two. Lines that do not start a record are joined onto the one before.
 */
#include "fakes/log_capture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <regex>
#include <stdexcept>
#include <thread>

#include "fakes/temp_dir.h"
#include "log/logger_internal.h"

namespace tessarin::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkerTarget = "log-capture";

// Process id plus a counter across all captures keeps markers from matching those of other
// captures or processes.
std::string next_marker(std::string_view kind) {
  static std::atomic<int> counter{0};
  return fmt::format("{}-{}-{}", kind, ::getpid(), counter++);
}

std::string read_all_logs() {
  std::string all;
  for (const std::string& name : list_names(LogCapture::folder())) {
    if (auto text = read_text(LogCapture::folder() / name)) all += *text;
  }
  return all;
}

std::vector<LoggedRecord> parse(const std::string& text) {
  // A record line is a millisecond timestamp, [level], [target] and the message.
  static const std::regex line_form(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[(\w+)\] \[([^\]]*)\] (.*)$)");
  std::vector<LoggedRecord> records;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    if (std::regex_match(line, match, line_form)) {
      records.push_back({match[1], match[2], match[3], match[4]});
    } else if (!records.empty()) {
      records.back().message += "\n" + line;
    }
    start = end + 1;
  }
  return records;
}

}  // namespace

const fs::path& LogCapture::folder() {
  // Removed at exit; a record the writer still holds then is lost, as it would be in the program.
  static TempDir root;
  // The logger is started once, on first use, and a failed start throws instead of leaving tests
  // reading an empty folder.
  static const fs::path logs = [] {
    const fs::path path = root.path() / "logs";
    logger::global_logger().start(path, stderr);
    if (!logger::global_logger().on()) throw std::runtime_error("the program's logger did not start");
    return path;
  }();
  return logs;
}

LogCapture::LogCapture() : begin_marker_(next_marker("begin")) {
  // Starts the logger first, so the begin marker itself is written.
  folder();
  logger::log(logger::Level::Info, kMarkerTarget, begin_marker_);
}

std::vector<LoggedRecord> LogCapture::records() const {
  const std::string end_marker = next_marker("end");
  logger::log(logger::Level::Info, kMarkerTarget, end_marker);
  // Polls every 5 ms because the marker may not be on disk yet, giving up after 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<LoggedRecord> all;
  while (true) {
    all = parse(read_all_logs());
    const bool ended = std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.message == end_marker; });
    if (ended) break;
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the log writer never wrote the marker");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<LoggedRecord> captured;
  bool inside = false;
  // Records of any target or thread between the markers are kept; records before this capture's
  // begin marker are skipped.
  for (auto& record : all) {
    if (record.target == kMarkerTarget && record.message == begin_marker_) {
      inside = true;
    } else if (record.target == kMarkerTarget && record.message == end_marker) {
      break;
    } else if (inside) {
      captured.push_back(std::move(record));
    }
  }
  return captured;
}

// Level, target and message must all match exactly; each call writes a new end marker and rereads
// the logs.
size_t LogCapture::count(std::string_view level, std::string_view target, std::string_view message) const {
  const auto records = this->records();
  return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const LoggedRecord& r) {
    return r.level == level && r.target == target && r.message == message;
  }));
}

}  // namespace tessarin::testing
