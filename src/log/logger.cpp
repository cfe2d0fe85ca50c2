/*
 * Implements the logger. Callers stamp and format nothing but the timestamp, then push records
 * onto an unbounded queue shared by Sender copies and one Receiver. A detached writer thread
 * prunes old daily files once and then appends each received record to the file named after that
 * record's date. Logger::start either opens this path or, when the folder cannot be made private,
 * falls back to writing lines straight to the error stream. The sent and written counters in
 * RecordQueue let flush wait until the writer has caught up. Date arithmetic is checked for signed
 * 64-bit overflow throughout.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fmt/format.h>
#include <thread>

#include "base/named_thread.h"
#include "base/text_util.h"
#include "log/crash.h"
#include "log/logger_internal.h"
#include "platform/files/paths.h"
#include "platform/files/unique_fd.h"

namespace tessarin::logger {
namespace fs = std::filesystem;

// ---- time and formatting

LocalTime local_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  // localtime_r is the reentrant form, needed because log() is called from many threads at once.
  localtime_r(&now.tv_sec, &local);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted; nanoseconds become
  // milliseconds by division, 123456789 ns giving 123.
  return LocalTime{.year = local.tm_year + int64_t{1900},
                   .month = local.tm_mon + 1,
                   .day = local.tm_mday,
                   .hour = local.tm_hour,
                   .minute = local.tm_min,
                   .second = local.tm_sec,
                   .millisecond = static_cast<int>(now.tv_nsec / 1'000'000)};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the three enumerators.
  return "INFO";
}

std::string format_timestamp(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, t.millisecond);
}

std::string format_line(const LogRecord& record) {
  return fmt::format("{} [{}] [{}] {}\n", record.timestamp, level_name(record.level), record.target,
                     record.message);
}

std::string record_date(std::string_view timestamp) {
  if (timestamp.size() < 10) return {};
  // A byte of the form 10xxxxxx is a UTF-8 continuation byte, so cutting at 10 would split a
  // character; an empty date is returned instead.
  if (timestamp.size() > 10 && (static_cast<unsigned char>(timestamp[10]) & 0xC0) == 0x80) return {};
  return std::string(timestamp.substr(0, 10));
}

// ---- dates

namespace {

// Checked arithmetic through the compiler builtins: nothing on overflow instead of undefined
// behaviour.
std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<int64_t> mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

// Counts days in 400-year eras of 146097 days with years starting in March, so a leap day falls
// last. Trace for 1970-01-01: y=1969, era=4, yoe=369, mp=10, scaled=1532, d=307; 584388 + 134774 +
// 307 - 719469 = 0.
std::optional<int64_t> days_from_civil(int64_t year, int64_t month, int64_t day) {
  const auto y = month < 3 ? sub(year, 1) : std::optional(year);
  if (!y) return std::nullopt;
  // For negative years, subtracting 399 first makes the division round toward minus infinity: y=-1
  // gives era -1 and yoe 399.
  const auto shifted = *y >= 0 ? y : sub(*y, 399);
  if (!shifted) return std::nullopt;
  const int64_t era = *shifted / 400;  // cannot overflow: the divisor is positive and > 1
  const int64_t yoe = *y - era * 400;  // in [0, 399]
  const auto mp = month >= 3 ? sub(month, 3) : add(month, 9);
  if (!mp) return std::nullopt;
  // (153*mp + 2) / 5 is the number of days before month mp of the March-based year: mp 0 gives 0,
  // mp 10 (January) gives 306.
  const auto scaled = mul(153, *mp).and_then([](int64_t v) { return add(v, 2); });
  if (!scaled) return std::nullopt;
  const auto d = add(*scaled / 5, day);
  if (!d) return std::nullopt;
  return mul(era, 146097)
      .and_then([&](int64_t v) { return add(v, yoe * 365 + yoe / 4 - yoe / 100); })
      .and_then([&](int64_t v) { return add(v, *d); })
      .and_then([](int64_t v) { return sub(v, 719469); });
}

// ---- pruning

namespace {

std::optional<int64_t> parse_part(std::string_view part) {
  // Only one leading '+' is dropped; any other non-digit, a '-' included, rejects the part.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  // from_chars reports result_out_of_range for digits beyond the int64 range, which also yields
  // nothing.
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FileDate> parse_log_file_date(std::string_view name) {
  constexpr std::string_view prefix = "host-", suffix = ".log";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  int64_t numbers[3];
  size_t count = 0;
  // Splits on '-' into at most three numbers: "host-7-8-9.log" gives {7, 8, 9}; a fourth part, an
  // empty part as in "host--8-9.log", or fewer than three parts gives nothing.
  while (true) {
    const size_t dash = middle.find('-');
    const std::string_view part = middle.substr(0, dash);
    if (count == 3) return std::nullopt;
    const auto number = parse_part(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dash == std::string_view::npos) break;
    middle.remove_prefix(dash + 1);
  }
  if (count != 3) return std::nullopt;
  return FileDate{numbers[0], numbers[1], numbers[2]};
}

void prune_old_logs(const fs::path& folder, int64_t today) {
  // Files strictly below the cutoff go: with today 100, day 93 is kept and day 92 removed.
  const auto cutoff = sub(today, 7);
  if (!cutoff) return;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  // The error_code form of increment is used so a listing failure ends pruning instead of
  // throwing.
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return;
    const fs::path& path = it->path();
    const auto date = parse_log_file_date(path.filename().string());
    if (!date) continue;
    const auto day = days_from_civil(date->year, date->month, date->day);
    // A date whose day number overflows is kept.
    if (day && *day < *cutoff) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  }
}

fs::path log_file_path(const fs::path& folder, std::string_view date) {
  return folder / fmt::format("host-{}.log", date);
}

// ---- the queue

class RecordQueue {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<LogRecord> records;
  // Live Sender objects; receive stops waiting once this reaches zero and the queue is empty.
  size_t senders = 0;
  bool receiver_alive = true;
  uint64_t sent = 0;     // records queued so far
  uint64_t written = 0;  // of those, the ones the receiver has finished with
  std::condition_variable drained;
};

Sender::Sender(std::shared_ptr<RecordQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

Sender::Sender(const Sender& other) : queue_(other.queue_) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

Sender::~Sender() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // The last sender wakes the receiver so a blocked receive can see senders == 0 and return.
  if (--queue_->senders == 0) queue_->ready.notify_all();
}

bool Sender::send(LogRecord record) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    // Once the receiver is gone, the record is dropped and the caller learns it through false.
    if (!queue_->receiver_alive) return false;
    queue_->records.push_back(std::move(record));
    ++queue_->sent;
  }
  queue_->ready.notify_one();
  return true;
}

bool Sender::wait_drained(std::chrono::milliseconds timeout) const {
  if (!queue_) return true;
  std::unique_lock lock(queue_->mutex);
  // The predicate also rechecks after spurious wakeups; the result is false only when the timeout
  // ran out first.
  return queue_->drained.wait_for(lock, timeout,
                                  [&] { return !queue_->receiver_alive || queue_->written >= queue_->sent; });
}

Receiver::Receiver(std::shared_ptr<RecordQueue> queue) : queue_(std::move(queue)) {}

// Dropping queued records and waking flush waiters keeps them from sitting out their whole timeout
// once nothing will be written.
Receiver::~Receiver() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_alive = false;
  queue_->records.clear();
  queue_->drained.notify_all();
}

void Receiver::finished_one() {
  {
    std::lock_guard lock(queue_->mutex);
    ++queue_->written;
  }
  queue_->drained.notify_all();
}

std::optional<LogRecord> Receiver::receive() {
  std::unique_lock lock(queue_->mutex);
  // Remaining records are still handed out after the last sender goes, because emptiness is
  // checked before the sender count.
  queue_->ready.wait(lock, [&] { return !queue_->records.empty() || queue_->senders == 0; });
  if (queue_->records.empty()) return std::nullopt;
  LogRecord record = std::move(queue_->records.front());
  queue_->records.pop_front();
  return record;
}

// The aggregate is initialized from prvalues, so the channel's sender is the only one counted
// until copies are made.
Channel make_channel() {
  auto queue = std::make_shared<RecordQueue>();
  return Channel{Sender(queue), Receiver(queue)};
}

// ---- the writer

LogWriter::LogWriter(fs::path folder, std::FILE* fallback) : folder_(std::move(folder)), fallback_(fallback) {
  buffer_.reserve(kBufferSize);
}

LogWriter::~LogWriter() { close(); }

void LogWriter::write(const LogRecord& record) {
  std::string date = record_date(record.timestamp);
  // A record matching the current date while no file is open, such as an empty date before any
  // file, goes to the fallback without another open.
  if (date == date_) {
    if (fd_ < 0) return to_fallback(format_line(record));
  } else {
    // date_ changes only after a successful open, so after a failed open the next record of the
    // new date tries again.
    close();
    const fs::path path = log_file_path(folder_, date);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return to_fallback(format_line(record));
    fd_ = fd;
    date_ = std::move(date);
  }
  put(format_line(record));
  // Flushing after every line means the file holds each record as soon as write returns.
  flush();
}

void LogWriter::close() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
  fd_ = -1;
}

void LogWriter::put(std::string_view data) {
  // Example: 8000 bytes buffered plus a 300-byte line exceeds 8192, so the buffer is flushed
  // before appending; a line of 8192 bytes or more is flushed on its own.
  if (buffer_.size() + data.size() > kBufferSize) flush();
  if (data.size() >= kBufferSize) {
    buffer_.assign(data);  // written through by the flush that follows
    flush();
    return;
  }
  buffer_.append(data);
}

void LogWriter::flush() {
  if (buffer_.empty()) return;
  // A non-zero result from write_all is a failure, and the whole buffer then goes to the fallback.
  if (write_all(fd_, buffer_) != 0) to_fallback(buffer_);  // a line may then appear in part twice
  buffer_.clear();
}

void LogWriter::to_fallback(std::string_view text) const {
  // With no fallback the text is dropped.
  if (fallback_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), fallback_);
  std::fflush(fallback_);
}

void logger_thread_main(Receiver receiver, fs::path folder, LocalClock clock, std::FILE* fallback) {
  const LocalTime now = clock();
  // Pruning is skipped when today's day number cannot be computed.
  if (const auto today = days_from_civil(now.year, now.month, now.day)) prune_old_logs(folder, *today);
  LogWriter writer(std::move(folder), fallback);
  while (auto record = receiver.receive()) {
    writer.write(*record);
    // Counted after each write so wait_drained sees written catch up with sent.
    receiver.finished_one();
  }
  writer.close();
}

fs::path log_folder_from_env() {
  const std::optional<std::string> appdata = text::env_utf8("APPDATA");
  const fs::path base = appdata ? fs::path(*appdata) : paths::state_home();
  return base / "kestrowl-host" / "logs";
}

// ---- the logger object

Logger::Logger(LocalClock clock) : clock_(std::move(clock)) {}

void Logger::start(const fs::path& folder, std::FILE* err) {
  // The folder and the application's folder above it must be this user's alone.
  if (const std::string problem = paths::ensure_private_dirs(folder, 2); !problem.empty()) {
    const std::string text = fmt::format("[logger] 无法创建日志目录 {}：{}，日志将不落盘\n", folder.string(), problem);
    std::fputs(text.c_str(), err);
    std::fflush(err);
    // Records still go somewhere someone may read them.
    fallback_.store(err, std::memory_order_release);
    return;
  }
  Channel channel = make_channel();
  // sender_ is emplaced before on_ is stored with release, and log() acquires on_ before touching
  // sender_, so it sees a finished object. On a second start, the new channel's sender dies when
  // start returns, so that writer thread ends after pruning.
  std::call_once(sender_once_, [&] {
    sender_.emplace(channel.sender);
    on_.store(true, std::memory_order_release);
  });
  try {
    // The receiver is moved in and the clock copied, so the detached thread owns everything it
    // uses.
    named_thread("log-writer", [receiver = std::move(channel.receiver), folder, clock = clock_, err]() mutable {
      logger_thread_main(std::move(receiver), std::move(folder), std::move(clock), err);
    }).detach();
  } catch (const std::system_error&) {
    fatal("spawn log-writer 失败");
  }
}

void Logger::log(Level level, std::string_view target, std::string_view message) const {
  if (on_.load(std::memory_order_acquire)) {
    // The timestamp is taken on the calling thread, so lines carry the time of the call; send's
    // result is ignored.
    sender_->send(LogRecord{format_timestamp(clock_()), std::string(target), std::string(message), level});
    return;
  }
  // Set only when start failed; before start both paths are off and the record is dropped.
  if (std::FILE* err = fallback_.load(std::memory_order_acquire)) {
    const std::string line =
        format_line(LogRecord{format_timestamp(clock_()), std::string(target), std::string(message), level});
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
  }
}

void Logger::flush(std::chrono::milliseconds timeout) const {
  if (on_.load(std::memory_order_acquire)) (void)sender_->wait_drained(timeout);
}

bool Logger::on() const { return on_.load(std::memory_order_acquire); }

Logger& global_logger() {
  static Logger* logger = new Logger();  // never destroyed: any thread may log until the end
  return *logger;
}

void init() { global_logger().start(log_folder_from_env(), stderr); }

void log(Level level, std::string_view target, std::string_view message) {
  global_logger().log(level, target, message);
}

void flush(std::chrono::milliseconds timeout) { global_logger().flush(timeout); }

}  // namespace tessarin::logger
