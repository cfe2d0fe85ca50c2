/*
 * Tests the host's logging in layers. days_from_civil turns numbers into day counts and answers
 * nothing on overflow. parse_log_file_date reads dates from "host-Y-M-D.log" names, and
 * prune_old_logs deletes dated files more than seven days old. LogWriter appends formatted lines
 * to the file for each record's date and falls back to a given FILE* when opening or writing
 * fails. Logger queues records from log to a writer thread once start has pruned and checked a
 * private folder, and flush waits for that queue; the process-wide init and log are run in child
 * processes.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>
#include <thread>

#include "fakes/temp_dir.h"
#include "log/logger_internal.h"

namespace tessarin::logger {
namespace {
namespace fs = std::filesystem;
using testing::list_names;
using testing::read_text;
using testing::write_text;

// An in-memory FILE for what would go to standard error.
class ErrText {
 public:
  // text_ and size_ are declared before file_, so their defaults are set before open_memstream
  // takes their addresses and are not overwritten afterwards.
  ErrText() : file_(open_memstream(&text_, &size_)) {}
  // fclose settles the buffer first. The buffer that open_memstream allocated belongs to the
  // caller and is released with free.
  ~ErrText() {
    std::fclose(file_);
    std::free(text_);
  }
  std::FILE* file() const { return file_; }
  // Flushing updates text_ and size_ to everything written so far. The buffer may have moved, so
  // it is read only after the flush.
  std::string text() {
    std::fflush(file_);
    return std::string(text_, size_);
  }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Waits until `file` holds `expected` (the writer runs on its own thread).
std::optional<std::string> wait_for_text(const fs::path& file, const std::string& expected) {
  // Polls every 5 ms for up to 20 seconds and returns the last read, even a partial or missing
  // one, so a failing EXPECT shows what was there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::string> text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_text(file);
    if (text == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return text;
}

// The cases are checked days since 1970-01-01. Month 13 of 2024 is 2025-01-01: 20097 - 8 = 20089.
// Day 0 is 2024-12-31, 20088. Month 0 is 2024-12-01: 20088 - 30 = 20058. The last case starts from
// 2000-01-01 = 10957 and adds d - 1, giving kMin + 10956, which shows the sum stays exact without
// overflowing on the way. A year of 25.3e15 times about 365.24 days passes the int64 maximum, so
// it gives nothing.
TEST(DaysFromCivil, PublishedValuesAndOverflow) {
  struct Case {
    int64_t y, m, d;
    std::optional<int64_t> days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {2000, 3, 1, 11017},
      {2025, 1, 9, 20097},
      {0, 3, 1, -719468},
      {0, 1, 1, -719528},
      {-1, 1, 1, -719893},
      {-4713, 11, 24, -2440588},
      // Not checked as dates: the formula runs on the numbers as they are.
      {2024, 13, 1, 20089},
      {2025, 1, 0, 20088},
      {2025, 0, 1, 20058},
      {2025, -5, 3, 19907},
      // Near the limits of the type.
      {25'000'000'000'000'000, 1, 1, 9'131'062'499'999'280'472},
      {-25'000'000'000'000'000, 1, 1, -9'131'062'500'000'719'528},
      {25'300'000'000'000'000, 1, 1, std::nullopt},
      {kMax, 1, 1, std::nullopt},
      {kMin, 1, 1, std::nullopt},
      {kMin, 3, 1, std::nullopt},
      {2000, kMax, 1, std::nullopt},
      {2000, kMin, 1, std::nullopt},
      {2000, 1, kMax, std::nullopt},
      {2000, 1, kMin, kMin + 10956},  // large steps that cancel out stay exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
}

// Accepted: a plus sign, unpadded numbers, unchecked month and day values, and a year up to the
// int64 maximum. Rejected: missing or extra fields, other case, an empty field, hex, a space, a
// year past int64, and a suffix after ".log".
TEST(LogFileName, DatedNamesAndOthers) {
  struct Case {
    std::string name;
    std::optional<FileDate> date;
  };
  const Case cases[] = {
      {"host-2025-01-01.log", FileDate{2025, 1, 1}},
      {"host-+2025-01-01.log", FileDate{2025, 1, 1}},
      {"host-2025-1-1.log", FileDate{2025, 1, 1}},
      {"host-+2025-+1-+01.log", FileDate{2025, 1, 1}},
      {"host-2024-13-00.log", FileDate{2024, 13, 0}},
      {"host-9223372036854775807-1-1.log", FileDate{kMax, 1, 1}},
      {"host-2025-01.log", std::nullopt},
      {"host-2025-01-01-x.log", std::nullopt},
      {"host-2025-01-01-01.log", std::nullopt},
      {"host-.log", std::nullopt},
      {"host-.lo", std::nullopt},
      {"HOST-2025-01-01.log", std::nullopt},
      {"host-2025-01-01.LOG", std::nullopt},
      {"host-2025--01.log", std::nullopt},
      {"host-+-01-01.log", std::nullopt},
      {"host-2025-0x1-01.log", std::nullopt},
      {"host- 2025-01-01.log", std::nullopt},
      {"host-9223372036854775808-01-01.log", std::nullopt},
      {"host-2025-01-01.log.bak", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_file_date(c.name), c.date) << c.name;
}

// The cutoff is 2025-01-09, day 20097. A file goes when its date is more than 7 days earlier:
// 2025-01-01 (20089, 8 days) goes, and 2025-01-02 (7 days) stays. The year-max name parses, but
// its day count overflows, so it stays.
TEST(PruneOldLogs, DeletesOnlyDatedFilesBeforeTheCutoff) {
  testing::TempDir dir;
  const std::vector<std::string> deleted = {
      "host-2025-01-01.log",   // 8 days before 2025-01-09
      "host-+2025-01-01.log",  // same date, other spelling
      "host-2025-1-1.log",
      "host-2024-13-01.log",  // the formula makes it 2025-01-01
      "host-2024-06-30.log",
  };
  const std::vector<std::string> kept = {
      "HOST-2025-01-01.log",
      "host-.log",
      "host-2024-13-02.log",  // 2025-01-02 by the formula: exactly 7 days
      "host-2025-01-01-x.log",
      "host-2025-01-02.log",  // exactly 7 days before: stays
      "host-2025-01-09.log",
      "host-2025-01.log",
      "host-2025-02-01.log",
      "host-9223372036854775807-01-01.log",  // overflows: not dated
      "host-9223372036854775808-01-01.log",  // not a 64-bit number
      "notes.txt",
  };
  for (const auto& name : deleted) write_text(dir / name, "x\n");
  for (const auto& name : kept) write_text(dir / name, "x\n");

  prune_old_logs(dir.path(), *days_from_civil(2025, 1, 9));

  // kept is written in byte order ('H' before 'h', '.' before '2'), the order list_names' result
  // is compared in.
  EXPECT_EQ(list_names(dir.path()), kept);
}

// A missing folder is neither an error nor created, and a plain file at the folder's path is left
// as it was.
TEST(PruneOldLogs, AMissingFolderIsIgnoredAndNotMade) {
  testing::TempDir dir;
  write_text(dir / "host-2000-01-01.log", "a neighbour, not in the folder\n");
  EXPECT_NO_THROW(prune_old_logs(dir / "missing", *days_from_civil(2025, 1, 9)));
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"host-2000-01-01.log"});
  // A file where the folder should be is not a folder to prune either.
  write_text(dir / "file", "x\n");
  EXPECT_NO_THROW(prune_old_logs(dir / "file", *days_from_civil(2025, 1, 9)));
  EXPECT_EQ(read_text(dir / "file"), "x\n");
}

// LogRecord's fields run timestamp, target, message, level. The helper takes the level second, as
// it appears in the line.
LogRecord record(std::string timestamp, Level level, std::string target, std::string message) {
  return LogRecord{std::move(timestamp), std::move(target), std::move(message), level};
}

// The line is "timestamp [LEVEL] [target] message". A newline inside the message is written as is.
// An empty target and message still give "[] " and the newline. The file is named after the
// timestamp's date, and it is read while the writer is still open.
TEST(LogWriter, WritesEachLevelInTheLineFormat) {
  testing::TempDir dir;
  LogWriter writer(dir.path());
  writer.write(record("2025-03-04 05:06:07.008", Level::Info, "app", "程序启动 version=1.1.13"));
  writer.write(record("2025-03-04 05:06:07.009", Level::Warn, "tray", "w"));
  writer.write(record("2025-03-04 05:06:07.010", Level::Error, "config_store", "two\nlines"));
  writer.write(record("2025-03-04 05:06:07.011", Level::Info, "", ""));
  // Every line is on disk before the writer closes.
  EXPECT_EQ(read_text(dir / "host-2025-03-04.log"),
            "2025-03-04 05:06:07.008 [INFO] [app] 程序启动 version=1.1.13\n"
            "2025-03-04 05:06:07.009 [WARN] [tray] w\n"
            "2025-03-04 05:06:07.010 [ERROR] [config_store] two\nlines\n"
            "2025-03-04 05:06:07.011 [INFO] [] \n");
}

// The message is three times the buffer size but must arrive as one contiguous line after the
// file's earlier content.
TEST(LogWriter, AppendsToAnExistingFileAndWritesLongLinesWhole) {
  testing::TempDir dir;
  write_text(dir / "host-2025-03-04.log", "earlier\n");
  const std::string long_message(3 * LogWriter::kBufferSize, 'x');
  {
    LogWriter writer(dir.path());
    writer.write(record("2025-03-04 05:06:07.008", Level::Info, "app", long_message));
  }
  EXPECT_EQ(read_text(dir / "host-2025-03-04.log"), "earlier\n2025-03-04 05:06:07.008 [INFO] [app] " + long_message + "\n");
}

// The file is chosen by each record's own date, not by a clock. current_date then reports the date
// of the file now open.
TEST(LogWriter, SwitchesFilesAtMidnight) {
  testing::TempDir dir;
  LogWriter writer(dir.path());
  writer.write(record("2025-12-31 23:59:59.999", Level::Info, "app", "last"));
  writer.write(record("2026-01-01 00:00:00.000", Level::Info, "app", "first"));
  EXPECT_EQ(writer.current_date(), "2026-01-01");
  EXPECT_EQ(list_names(dir.path()), (std::vector<std::string>{"host-2025-12-31.log", "host-2026-01-01.log"}));
  EXPECT_EQ(read_text(dir / "host-2025-12-31.log"), "2025-12-31 23:59:59.999 [INFO] [app] last\n");
  EXPECT_EQ(read_text(dir / "host-2026-01-01.log"), "2026-01-01 00:00:00.000 [INFO] [app] first\n");
}

// The folder does not exist and the writer does not create it, so the first record goes to err.
// Once the folder exists, the next write opens the file, and err stays unchanged.
TEST(LogWriter, ARecordWhoseFileCannotBeOpenedGoesToStandardErrorAndTheNextRetries) {
  testing::TempDir dir;
  const fs::path folder = dir / "later";
  ErrText err;
  LogWriter writer(folder, err.file());
  writer.write(record("2025-03-04 05:06:07.008", Level::Error, "config_store", "not stored"));
  EXPECT_FALSE(writer.has_file());
  EXPECT_EQ(err.text(), "2025-03-04 05:06:07.008 [ERROR] [config_store] not stored\n");
  fs::create_directory(folder);
  writer.write(record("2025-03-04 05:06:07.009", Level::Info, "app", "kept"));
  EXPECT_EQ(read_text(folder / "host-2025-03-04.log"), "2025-03-04 05:06:07.009 [INFO] [app] kept\n");
  EXPECT_EQ(err.text(), "2025-03-04 05:06:07.008 [ERROR] [config_store] not stored\n");
}

// The disk fills up while the day's file is open: a record whose write fails goes to standard
// error whole, and the next one goes to the file again once there is room. The file size limit of
// the process stands in for the full disk (a write past it fails with EFBIG).
TEST(LogWriter, ARecordTheOpenFileCannotTakeGoesToStandardErrorAndTheNextRetries) {
  testing::TempDir dir;
  ErrText err;
  LogWriter writer(dir.path(), err.file());
  writer.write(record("2025-03-04 05:06:07.008", Level::Info, "app", "stored"));
  ASSERT_TRUE(writer.has_file());
  const std::string first = "2025-03-04 05:06:07.008 [INFO] [app] stored\n";
  ASSERT_EQ(read_text(dir / "host-2025-03-04.log"), first);

  // The file size limit is set to the file's current size, so any append fails. SIGXFSZ is ignored
  // because its default action ends the process. Both are restored before the assertions so later
  // writes are not limited.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* const earlier_handler = ::signal(SIGXFSZ, SIG_IGN);  // the failed write, not the signal, must tell
  rlimit full = before;
  full.rlim_cur = first.size();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  writer.write(record("2025-03-04 05:06:07.009", Level::Error, "config_store", "保存 store 文件失败：磁盘已满"));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, earlier_handler);

  // The failed record reaches err whole, and the file keeps no part of it.
  EXPECT_EQ(err.text(), "2025-03-04 05:06:07.009 [ERROR] [config_store] 保存 store 文件失败：磁盘已满\n");
  EXPECT_EQ(read_text(dir / "host-2025-03-04.log"), first);
  // With the limit lifted, the same open file takes the next record.
  writer.write(record("2025-03-04 05:06:07.010", Level::Info, "app", "room again"));
  EXPECT_EQ(read_text(dir / "host-2025-03-04.log"), first + "2025-03-04 05:06:07.010 [INFO] [app] room again\n");
  EXPECT_EQ(err.text(), "2025-03-04 05:06:07.009 [ERROR] [config_store] 保存 store 文件失败：磁盘已满\n");
}

// A link planted at the day's file name is never followed: neither the link's target nor a file
// where a dangling link points is written, and the record goes to standard error.
TEST(LogWriter, ALinkAtTheDailyLogsNameIsNotFollowed) {
  // One link points at an existing file and the other dangles. Neither the target is written nor
  // the missing file made, and both records land on err.
  testing::TempDir dir;
  write_text(dir / "victim", "keep me\n");
  fs::create_directory(dir / "logs");
  fs::create_symlink(dir / "victim", dir / "logs" / "host-2025-03-04.log");
  fs::create_symlink(dir / "not-there", dir / "logs" / "host-2025-03-05.log");
  ErrText err;
  LogWriter writer(dir / "logs", err.file());
  writer.write(record("2025-03-04 05:06:07.008", Level::Info, "app", "one"));
  writer.write(record("2025-03-05 05:06:07.008", Level::Info, "app", "two"));
  EXPECT_FALSE(writer.has_file());
  EXPECT_EQ(read_text(dir / "victim"), "keep me\n");
  EXPECT_FALSE(fs::exists(dir / "not-there"));
  EXPECT_EQ(err.text(),
            "2025-03-04 05:06:07.008 [INFO] [app] one\n"
            "2025-03-05 05:06:07.008 [INFO] [app] two\n");
}

// The date is the first 10 bytes. Fewer than 10 bytes, or a 10th byte that starts a multi-byte
// character, gives "".
TEST(RecordDate, FirstTenBytesUnlessCutInsideACharacter) {
  EXPECT_EQ(record_date("2025-03-04 05:06:07.008"), "2025-03-04");
  EXPECT_EQ(record_date("2025-03-04"), "2025-03-04");
  EXPECT_EQ(record_date("2025-03-0"), "");
  EXPECT_EQ(record_date("2025-03-0\xC3\xA9"), "");  // the 10th byte starts "é"
}

// The year is padded to four digits, the millisecond to three, and the other fields to two.
TEST(Timestamp, EveryFieldZeroPadded) {
  EXPECT_EQ(format_timestamp({.year = 987, .month = 6, .day = 5, .hour = 4, .minute = 3, .second = 2, .millisecond = 1}),
            "0987-06-05 04:03:02.001");
  EXPECT_EQ(format_timestamp({.year = 2026, .month = 11, .day = 19, .hour = 23, .minute = 59, .second = 59,
                              .millisecond = 999}),
            "2026-11-19 23:59:59.999");
}

// A logger with a clock fixed at 2025-01-09 12:00:00.250.
LocalTime fixed_time() { return {.year = 2025, .month = 1, .day = 9, .hour = 12, .minute = 0, .second = 0, .millisecond = 250}; }

// log before start is dropped and on() stays false.
TEST(Logger, LogBeforeStartDoesNothing) {
  testing::TempDir dir;
  {
    Logger logger(fixed_time);
    logger.log(Level::Info, "app", "before");
    EXPECT_FALSE(logger.on());
  }
  EXPECT_TRUE(list_names(dir.path()).empty());
}

// start creates the missing a/logs and prunes 2025-01-01, which is 8 days before the fixed date,
// while 2025-01-02 stays. The three records are then written in order after the logger's scope
// ends.
TEST(Logger, StartPrunesThenWritesQueuedRecordsInOrder) {
  testing::TempDir dir;
  const fs::path folder = dir / "a" / "logs";
  write_text(folder / "host-2025-01-01.log", "old\n");
  write_text(folder / "host-2025-01-02.log", "recent\n");
  {
    Logger logger(fixed_time);
    logger.start(folder, stderr);
    ASSERT_TRUE(logger.on());
    logger.log(Level::Info, "app", "one");
    logger.log(Level::Warn, "tray", "two");
    logger.log(Level::Error, "panic", "three");
  }
  EXPECT_EQ(wait_for_text(folder / "host-2025-01-09.log",
                          "2025-01-09 12:00:00.250 [INFO] [app] one\n"
                          "2025-01-09 12:00:00.250 [WARN] [tray] two\n"
                          "2025-01-09 12:00:00.250 [ERROR] [panic] three\n"),
            "2025-01-09 12:00:00.250 [INFO] [app] one\n"
            "2025-01-09 12:00:00.250 [WARN] [tray] two\n"
            "2025-01-09 12:00:00.250 [ERROR] [panic] three\n");
  EXPECT_EQ(list_names(folder), (std::vector<std::string>{"host-2025-01-02.log", "host-2025-01-09.log"}));
}

// The parent path is a file, so creating the folder fails with ENOTDIR. This is reported once on
// err, on() is false, and each later record goes straight to err with nothing created on disk.
TEST(Logger, AFolderThatCannotBeCreatedSendsEveryRecordToStandardError) {
  testing::TempDir dir;
  write_text(dir / "file", "not a folder\n");
  const fs::path folder = dir / "file" / "logs";
  ErrText err;
  Logger logger(fixed_time);
  logger.start(folder, err.file());
  EXPECT_EQ(err.text(), "[logger] 无法创建日志目录 " + folder.string() + "：" +
                            std::generic_category().message(ENOTDIR) + "，日志将不落盘\n");
  EXPECT_FALSE(logger.on());
  logger.log(Level::Error, "config_store", "保存 store 文件失败");
  EXPECT_EQ(err.text(), "[logger] 无法创建日志目录 " + folder.string() + "：" +
                            std::generic_category().message(ENOTDIR) +
                            "，日志将不落盘\n"
                            "2025-01-09 12:00:00.250 [ERROR] [config_store] 保存 store 文件失败\n");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"file"});
}

// The folder goes away (or stops taking files) while the program runs: what cannot be stored
// is written to standard error.
TEST(Logger, ARecordTheFolderCannotTakeAppearsOnStandardError) {
  // The folder is removed after start succeeded, so the writer thread meets the failure. err is
  // polled because that output may come later than this thread.
  testing::TempDir dir;
  const fs::path folder = dir / "app" / "logs";
  ErrText err;
  {
    Logger logger(fixed_time);
    logger.start(folder, err.file());
    ASSERT_TRUE(logger.on());
    fs::remove_all(folder);
    logger.log(Level::Error, "config_store", "保存 store 文件失败");
  }
  const std::string expected = "2025-01-09 12:00:00.250 [ERROR] [config_store] 保存 store 文件失败\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (err.text() != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(err.text(), expected);
}

// The last moments of the process: flush returns once every record logged so far is in the file,
// even when the writer is slow to get to them (here its first look at the clock takes a while).
TEST(Logger, FlushWaitsForTheWriterToStoreEveryRecord) {
  // Only the writer thread's first clock call sleeps 300 ms. flush must still wait for both
  // records, since the file is read right after it returns.
  testing::TempDir dir;
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> writer_seen{false};
  const LocalClock slow_writer = [&] {
    if (std::this_thread::get_id() != test_thread && !writer_seen.exchange(true))
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fixed_time();
  };
  Logger logger(slow_writer);
  logger.start(dir / "app" / "logs", stderr);
  ASSERT_TRUE(logger.on());
  logger.log(Level::Info, "app", "收到信号 SIGTERM");
  logger.log(Level::Info, "app", "程序退出");
  logger.flush(std::chrono::seconds(20));
  EXPECT_EQ(read_text(dir / "app" / "logs" / "host-2025-01-09.log"),
            "2025-01-09 12:00:00.250 [INFO] [app] 收到信号 SIGTERM\n"
            "2025-01-09 12:00:00.250 [INFO] [app] 程序退出\n");
}

// The log folder is made private, and one that someone else could have prepared is refused.
TEST(Logger, TheFolderIsPrivateAndAPlantedOneIsRefused) {
  testing::TempDir dir;
  {
    Logger logger(fixed_time);
    // Both the application folder and logs are created with exactly owner_all.
    logger.start(dir / "made" / "kestrowl-host" / "logs", stderr);
    ASSERT_TRUE(logger.on());
    for (const char* sub : {"made/kestrowl-host", "made/kestrowl-host/logs"})
      EXPECT_EQ(fs::status(dir / sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
  }

  struct Case {
    const char* name;
    // Prepares the application's folder `app`; answers the one to start under (`app` unless a
    // folder that already exists stands in), nothing when the case cannot be set up here.
    std::function<std::optional<fs::path>(const fs::path& app)> plant;
    std::string why;  // after the folder's path
  };
  fs::create_directory(dir / "elsewhere");
  const Case cases[] = {
      {"a link at the log folder",
       [&](const fs::path& app) {
         fs::create_directory(app);
         fs::create_directory_symlink(dir / "elsewhere", app / "logs");
         return std::optional(app);
       },
       "/logs 是一个符号链接"},
      {"a link at the application's folder",
       [&](const fs::path& app) {
         fs::create_directory_symlink(dir / "elsewhere", app);
         return std::optional(app);
       },
       " 是一个符号链接"},
      {"a folder others may write",
       [&](const fs::path& app) {
         fs::create_directories(app / "logs");
         fs::permissions(app / "logs", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
         return std::optional(app);
       },
       "/logs 可被其他用户写入"},
      // Private means the user's alone: the folder's group is other users too.
      {"a folder its group may write",
       [&](const fs::path& app) {
         fs::create_directories(app / "logs");
         fs::permissions(app / "logs", fs::perms::owner_all | fs::perms::group_all);
         return std::optional(app);
       },
       "/logs 可被其他用户写入"},
      {"an application folder its group may write",
       [&](const fs::path& app) {
         fs::create_directories(app);
         fs::permissions(app, fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec);
         return std::optional(app);
       },
       " 可被其他用户写入"},
      {"a folder of another user",
       [&](const fs::path& app) -> std::optional<fs::path> {
         fs::create_directories(app / "logs");
         // Giving the folder away needs root. Otherwise the case answers nothing and is skipped.
         if (::geteuid() == 0 && ::chown((app / "logs").c_str(), 65534, 65534) == 0) return app;
         return std::nullopt;
       },
       "/logs 属于其他用户"},
      // Without root no folder can be given away, but the system has folders of another user
      // already: one of them as the application's folder is refused before anything is made in it.
      {"a system folder of another user",
       [&](const fs::path&) -> std::optional<fs::path> {
         if (::geteuid() == 0) return std::nullopt;  // root owns them; the case above plants one
         // The first of these that is a real folder owned by another uid becomes the application
         // folder, and logs is sought under it.
         for (const char* candidate : {"/usr", "/etc", "/var"}) {
           struct stat st {};
           if (::lstat(candidate, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != ::geteuid())
             return fs::path(candidate);
         }
         return std::nullopt;
       },
       " 属于其他用户"},
  };
  int index = 0;
  size_t ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered parent per case keeps each case's planted folders apart.
    const fs::path planted = dir / std::to_string(index++) / "kestrowl-host";
    fs::create_directories(planted.parent_path());
    const std::optional<fs::path> app = c.plant(planted);
    if (!app) {
      std::cerr << "skipped here: " << c.name << "\n";
      continue;
    }
    // As root the system-folder case is skipped; otherwise the chown case is. So exactly one case
    // is skipped, which the count below checks.
    ++ran;
    ErrText err;
    Logger logger(fixed_time);
    // why is appended right after the application folder's path. A reason starting "/logs" names
    // the logs folder, and one starting with a space names the application folder itself.
    logger.start(*app / "logs", err.file());
    EXPECT_FALSE(logger.on());
    logger.log(Level::Info, "app", "kept off the disk");
    EXPECT_EQ(err.text(), "[logger] 无法创建日志目录 " + (*app / "logs").string() + "：" + app->string() + c.why +
                              "，日志将不落盘\n2025-01-09 12:00:00.250 [INFO] [app] kept off the disk\n");
  }
  // Root or not, a folder of another user is among the cases that ran.
  EXPECT_EQ(ran, std::size(cases) - 1);
  // No case wrote through a link into elsewhere.
  EXPECT_TRUE(list_names(dir / "elsewhere").empty());
}

// APPDATA wins when set and valid. Otherwise an absolute XDG_STATE_HOME is used, else
// HOME/.local/state. An invalid APPDATA is passed over, and an empty one is taken as is, giving a
// relative path.
TEST(LogFolder, AppdataThenTheStateFolderThenHomesStateFolder) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", (dir / "home").c_str());
  struct Case {
    const char* appdata;  // null: unset
    const char* state;    // null: unset
    fs::path folder;
  };
  const std::string roaming = (dir / "roaming").string();
  const std::string state = (dir / "state").string();
  const Case cases[] = {
      {roaming.c_str(), state.c_str(), dir / "roaming" / "kestrowl-host" / "logs"},
      {roaming.c_str(), nullptr, dir / "roaming" / "kestrowl-host" / "logs"},
      {nullptr, state.c_str(), dir / "state" / "kestrowl-host" / "logs"},
      {nullptr, nullptr, dir / "home" / ".local" / "state" / "kestrowl-host" / "logs"},
      {"bad\xFF", state.c_str(), dir / "state" / "kestrowl-host" / "logs"},
      {nullptr, "relative/state", dir / "home" / ".local" / "state" / "kestrowl-host" / "logs"},
      {nullptr, "", dir / "home" / ".local" / "state" / "kestrowl-host" / "logs"},
      {"", state.c_str(), fs::path("kestrowl-host") / "logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.appdata ? c.appdata : "(unset)") + " / " + (c.state ? c.state : "(unset)"));
    testing::ScopedEnv appdata("APPDATA", c.appdata);
    testing::ScopedEnv xdg("XDG_STATE_HOME", c.state);
    EXPECT_EQ(log_folder_from_env(), c.folder);
  }
}

// The program's own logger::init and logger::log, each run in a fresh process so that the
// process-wide state starts unset.
class ProgramLoggerDeathTest : public ::testing::Test {
 protected:
  // Each child re-runs the test binary, so the process-wide logger state starts unset there.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// std::_Exit ends the child at once without destructors or atexit handlers. The exit code carries
// the check's result.
[[noreturn]] void exit_with(bool ok) { std::_Exit(ok ? 0 : 1); }

// The child polls each file in the folder until one holds "after init", then succeeds only if
// "before init" is absent from it.
TEST_F(ProgramLoggerDeathTest, FolderComesFromAppdataAndLogBeforeInitIsANoOp) {
  testing::SharedTempDir dir;
  EXPECT_EXIT(
      {
        testing::ScopedEnv appdata("APPDATA", (dir / "roaming").c_str());
        logger::log(Level::Info, "app", "before init");
        logger::init();
        logger::log(Level::Info, "app", "after init");
        const fs::path folder = dir / "roaming" / "kestrowl-host" / "logs";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
          for (const auto& name : list_names(folder)) {
            const std::string text = read_text(folder / name).value_or("");
            if (text.find("after init") != std::string::npos) exit_with(text.find("before init") == std::string::npos);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exit_with(false);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(ProgramLoggerDeathTest, TheStateFolderStandsInForAMissingOrInvalidAppdata) {
  testing::SharedTempDir dir;
  // For both an unset and an invalid APPDATA, init must make the logs folder under XDG_STATE_HOME
  // and must not create TMPDIR.
  for (const char* appdata : {static_cast<const char*>(nullptr), "bad\xFF"}) {
    EXPECT_EXIT(
        {
          testing::ScopedEnv unset("APPDATA", appdata);
          testing::ScopedEnv state("XDG_STATE_HOME", (dir / "state").c_str());
          testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
          logger::init();
          exit_with(fs::is_directory(dir / "state" / "kestrowl-host" / "logs") && !fs::exists(dir / "tmp"));
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

TEST_F(ProgramLoggerDeathTest, EmptyAppdataGivesAFolderRelativeToTheWorkingFolder) {
  testing::SharedTempDir dir;
  // After chdir into dir, the relative folder from an empty APPDATA is created under dir.
  EXPECT_EXIT(
      {
        testing::ScopedEnv empty("APPDATA", "");
        if (::chdir(dir.path().c_str()) != 0) exit_with(false);
        logger::init();
        exit_with(fs::is_directory(dir / "kestrowl-host" / "logs"));
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(ProgramLoggerDeathTest, UncreatableFolderIsReportedOnceAndRecordsGoToStandardError) {
  testing::SharedTempDir dir;
  write_text(dir / "roaming", "a file, not a folder\n");
  // The failure line appears once, with the system's ENOTDIR text, followed by the record in the
  // line format, and nothing else. The regex anchors pin both lines.
  const std::string expected = "^\\[logger\\] 无法创建日志目录 " + (dir / "roaming" / "kestrowl-host" / "logs").string() +
                               "：Not a directory，日志将不落盘\n"
                               "[-0-9]+ [:.0-9]+ \\[ERROR\\] \\[app\\] dropped\n$";
  EXPECT_EXIT(
      {
        testing::ScopedEnv appdata("APPDATA", (dir / "roaming").c_str());
        logger::init();
        logger::log(Level::Error, "app", "dropped");  // not on disk, but on standard error
        exit_with(list_names(dir.path()) == std::vector<std::string>{"roaming"});
      },
      ::testing::ExitedWithCode(0), expected);
}

}  // namespace
}  // namespace tessarin::logger
