// The parts of the logger that carry its rules, free of process-wide state so that tests can
// drive them with their own folders, records and dates.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace tessarin::logger {

// One queued line.
struct LogRecord {
  std::string timestamp;  // local time, "YYYY-MM-DD HH:MM:SS.mmm"
  std::string target;
  std::string message;
  Level level = Level::Info;
};

struct LocalTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

using LocalClock = std::function<LocalTime()>;

// The wall clock in the local time zone.
LocalTime local_now();

std::string_view level_name(Level level);
std::string format_timestamp(const LocalTime& time);
// "{timestamp} [{level}] [{target}] {message}\n"; line breaks in the message stay as they are.
std::string format_line(const LogRecord& record);
// The first 10 bytes of the timestamp (the local date), or empty when it is shorter or the 10th
// byte boundary falls inside a character.
std::string record_date(std::string_view timestamp);

// Day number of a proleptic Gregorian date, 1970-01-01 being day 0. The fields are not checked as
// a date; nothing when any step of the arithmetic would overflow signed 64 bits.
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day);

struct FileDate {
  int64_t year, month, day;
  bool operator==(const FileDate&) const = default;
};
// The three numbers of a daily log file's name "host-{y}-{m}-{d}.log" (each a decimal signed
// 64-bit integer, optionally with a leading "+"), or nothing when the name is not of that form.
std::optional<FileDate> parse_log_file_date(std::string_view name);
// Deletes the daily log files in `folder` dated before `today` - 7 (day numbers). Files whose
// date cannot be computed are kept; listing and deletion errors are ignored.
void prune_old_logs(const std::filesystem::path& folder, int64_t today);

std::filesystem::path log_file_path(const std::filesystem::path& folder, std::string_view date);

// The record queue: unbounded, any number of senders, one receiver. Sending never blocks; it
// fails once the receiver is gone. Receiving ends once every sender is gone and the queue is
// drained.
class RecordQueue;

class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<RecordQueue> queue);
  Sender(const Sender& other);
  Sender& operator=(const Sender&) = delete;
  ~Sender();
  // Callable from many threads at once. False when the receiver is gone.
  bool send(LogRecord record) const;
  // Waits up to `timeout` until the receiver has finished with every record sent so far (or is
  // gone); answers whether it has.
  bool wait_drained(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<RecordQueue> queue_;
};

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<RecordQueue> queue);
  Receiver(Receiver&& other) noexcept = default;
  ~Receiver();
  // Blocks while the queue is empty; nothing once every sender is gone and nothing is left.
  std::optional<LogRecord> receive();
  // The record last received has been dealt with (written, or sent elsewhere).
  void finished_one();

 private:
  std::shared_ptr<RecordQueue> queue_;
};

struct Channel {
  Sender sender;
  Receiver receiver;
};
Channel make_channel();

// Writes records to the daily file of each record's date in one folder. Keeps one file open and
// switches when a record of another date arrives; every line is flushed at once. A record that
// cannot be written goes to `fallback` (when given) instead, and the next one tries the file again.
class LogWriter {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit LogWriter(std::filesystem::path folder, std::FILE* fallback = nullptr);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  ~LogWriter();

  void write(const LogRecord& record);
  // Flushes and closes the current file.
  void close();

  const std::string& current_date() const { return date_; }
  bool has_file() const { return fd_ >= 0; }

 private:
  void put(std::string_view data);
  void flush();
  void to_fallback(std::string_view text) const;

  std::filesystem::path folder_;
  std::FILE* fallback_;
  std::string date_;  // date of the open file; empty before the first
  int fd_ = -1;
  std::string buffer_;  // never holds more than kBufferSize bytes
};

// Body of the "log-writer" thread: prunes once with today's date from `clock`, then writes every
// record received until the queue closes.
void logger_thread_main(Receiver receiver, std::filesystem::path folder, LocalClock clock,
                        std::FILE* fallback = nullptr);

// The log folder: "$APPDATA"/kestrowl-host/logs; the user's state folder (paths::state_home)
// stands in for APPDATA when it is unset or not valid UTF-8. An empty APPDATA gives a folder
// relative to the working folder.
std::filesystem::path log_folder_from_env();

// Logging as one object: the program has one (behind logger::init and logger::log); tests make
// their own.
class Logger {
 public:
  explicit Logger(LocalClock clock = local_now);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Creates `folder` (private to the user, see paths::ensure_private_dirs) and starts the writer
  // thread; records the writer cannot store go to `err`. When the folder cannot be created or is
  // not the user's own, writes the failure line to `err`, and every later record goes to `err`
  // instead of a file. A second start keeps the first sender.
  void start(const std::filesystem::path& folder, std::FILE* err);
  void log(Level level, std::string_view target, std::string_view message) const;
  // Waits up to `timeout` for the writer to have dealt with every record logged so far.
  void flush(std::chrono::milliseconds timeout) const;
  bool on() const;

 private:
  LocalClock clock_;
  std::once_flag sender_once_;
  std::atomic<bool> on_{false};
  std::atomic<std::FILE*> fallback_{nullptr};  // where records go while on_ is false
  std::optional<Sender> sender_;  // set once, before on_; read only afterwards
};

// The program's logger (never destroyed).
Logger& global_logger();

}  // namespace tessarin::logger
