#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include "fakes/temp_dir.h"
#include "log/logger_internal.h"

namespace tessarin::logger {
namespace {
namespace fs = std::filesystem;
using testing::list_names;
using testing::read_text;
using testing::write_text;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Waits until `file` holds `expected` (the writer runs on its own thread).
std::optional<std::string> wait_for_text(const fs::path& file, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::string> text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = read_text(file);
    if (text == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return text;
}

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

  EXPECT_EQ(list_names(dir.path()), kept);
}

TEST(PruneOldLogs, AMissingFolderIsIgnored) {
  testing::TempDir dir;
  prune_old_logs(dir / "missing", 20097);
  SUCCEED();
}

LogRecord record(std::string timestamp, Level level, std::string target, std::string message) {
  return LogRecord{std::move(timestamp), std::move(target), std::move(message), level};
}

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

TEST(LogWriter, ARecordWhoseFileCannotBeOpenedIsLostAndTheNextRetries) {
  testing::TempDir dir;
  const fs::path folder = dir / "later";
  LogWriter writer(folder);
  writer.write(record("2025-03-04 05:06:07.008", Level::Info, "app", "lost"));
  EXPECT_FALSE(writer.has_file());
  fs::create_directory(folder);
  writer.write(record("2025-03-04 05:06:07.009", Level::Info, "app", "kept"));
  EXPECT_EQ(read_text(folder / "host-2025-03-04.log"), "2025-03-04 05:06:07.009 [INFO] [app] kept\n");
}

TEST(RecordDate, FirstTenBytesUnlessCutInsideACharacter) {
  EXPECT_EQ(record_date("2025-03-04 05:06:07.008"), "2025-03-04");
  EXPECT_EQ(record_date("2025-03-04"), "2025-03-04");
  EXPECT_EQ(record_date("2025-03-0"), "");
  EXPECT_EQ(record_date("2025-03-0\xC3\xA9"), "");  // the 10th byte starts "é"
}

TEST(Timestamp, EveryFieldZeroPadded) {
  EXPECT_EQ(format_timestamp({.year = 987, .month = 6, .day = 5, .hour = 4, .minute = 3, .second = 2, .millisecond = 1}),
            "0987-06-05 04:03:02.001");
  EXPECT_EQ(format_timestamp({.year = 2026, .month = 11, .day = 19, .hour = 23, .minute = 59, .second = 59,
                              .millisecond = 999}),
            "2026-11-19 23:59:59.999");
}

// A logger with a clock fixed at 2025-01-09 12:00:00.250.
LocalTime fixed_time() { return {.year = 2025, .month = 1, .day = 9, .hour = 12, .minute = 0, .second = 0, .millisecond = 250}; }

TEST(Logger, LogBeforeStartDoesNothing) {
  testing::TempDir dir;
  {
    Logger logger(fixed_time);
    logger.log(Level::Info, "app", "before");
    EXPECT_FALSE(logger.on());
  }
  EXPECT_TRUE(list_names(dir.path()).empty());
}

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

TEST(Logger, AFolderThatCannotBeCreatedLeavesLoggingOff) {
  testing::TempDir dir;
  write_text(dir / "file", "not a folder\n");
  const fs::path folder = dir / "file" / "logs";
  char* text = nullptr;
  size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  Logger logger(fixed_time);
  logger.start(folder, err);
  std::fclose(err);
  const std::string written(text, size);
  std::free(text);

  EXPECT_EQ(written, "[logger] 无法创建日志目录 " + folder.string() + "：" +
                         std::generic_category().message(ENOTDIR) + "，日志将不落盘\n");
  EXPECT_FALSE(logger.on());
  logger.log(Level::Error, "app", "dropped");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"file"});
}

// The program's own logger::init and logger::log, each run in a fresh process so that the
// process-wide state starts unset.
class ProgramLoggerDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void exit_with(bool ok) { std::_Exit(ok ? 0 : 1); }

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

TEST_F(ProgramLoggerDeathTest, TemporaryFolderStandsInForAMissingOrInvalidAppdata) {
  testing::SharedTempDir dir;
  for (const char* appdata : {static_cast<const char*>(nullptr), "bad\xFF"}) {
    EXPECT_EXIT(
        {
          testing::ScopedEnv unset("APPDATA", appdata);
          testing::ScopedEnv tmp("TMPDIR", dir.path().c_str());
          EXPECT_EQ(log_folder_from_env(), dir / "kestrowl-host" / "logs");
          logger::init();
          exit_with(fs::is_directory(dir / "kestrowl-host" / "logs"));
        },
        ::testing::ExitedWithCode(0), "^$");
  }
}

TEST_F(ProgramLoggerDeathTest, EmptyAppdataGivesAFolderRelativeToTheWorkingFolder) {
  testing::SharedTempDir dir;
  EXPECT_EXIT(
      {
        testing::ScopedEnv empty("APPDATA", "");
        if (::chdir(dir.path().c_str()) != 0) exit_with(false);
        logger::init();
        exit_with(fs::is_directory(dir / "kestrowl-host" / "logs"));
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(ProgramLoggerDeathTest, UncreatableFolderIsReportedOnceAndNoFileIsMade) {
  testing::SharedTempDir dir;
  write_text(dir / "roaming", "a file, not a folder\n");
  const std::string expected = "^\\[logger\\] 无法创建日志目录 " + (dir / "roaming" / "kestrowl-host" / "logs").string() +
                               "：Not a directory，日志将不落盘\n$";
  EXPECT_EXIT(
      {
        testing::ScopedEnv appdata("APPDATA", (dir / "roaming").c_str());
        logger::init();
        logger::log(Level::Error, "app", "dropped");
        exit_with(list_names(dir.path()) == std::vector<std::string>{"roaming"});
      },
      ::testing::ExitedWithCode(0), expected);
}

}  // namespace
}  // namespace tessarin::logger
