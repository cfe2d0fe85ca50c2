/*
 * Tests crash reporting. crash_text formats a source site and an optional message. crash_log_path
 * picks the log under XDG_STATE_HOME or HOME's state folder. install_crash_hook makes that folder
 * private and sends fatal and uncaught exceptions into an append to the log before SIGABRT. The
 * death tests run each body in a child process. SetUp seeds the log with an earlier line so each
 * check can tell an append from an overwrite. Before the hook is installed, fatal only prints to
 * standard error.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <source_location>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "fakes/temp_dir.h"
#include "log/crash.h"
#include "log/crash_internal.h"

namespace tessarin {
namespace {
namespace fs = std::filesystem;

// The site prints as file:line:column after "panicked at". A message adds a colon and goes on the
// next line, and with no message the colon is left out too.
TEST(CrashText, SiteThenMessageOnTheNextLine) {
  EXPECT_EQ(crash_text({"src/lib.cpp", 12, 5}, "boom"), "panicked at src/lib.cpp:12:5:\nboom");
  EXPECT_EQ(crash_text({"src/lib.cpp", 12, 5}, std::nullopt), "panicked at src/lib.cpp:12:5");
}

// Each case runs in a fresh process (the child runs the test body again), sharing the folder that
// stands in for the user's state folder with the parent.
class CrashHookDeathTest : public ::testing::Test {
 protected:
  // In the threadsafe style the child re-runs the test binary, so SetUp runs again there before
  // the body.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Written again by the child's run of the body; the content is the same.
    testing::write_text(crash_log(), "[panic] from an earlier run\n");
  }
  // The hook appends here: under the folder that XDG_STATE_HOME names for this fixture.
  fs::path crash_log() const { return dir_ / "state" / kCrashLogName; }

  testing::SharedTempDir dir_;
  // Points crash_log_path into dir_ for both the parent and the re-run child.
  testing::ScopedEnv state_{"XDG_STATE_HOME", (dir_ / "state").c_str()};
};

// The crash log is the user's own: in the state folder, never the shared temporary folder, and
// apart from whatever APPDATA holds.
TEST(CrashLogPath, TheStateFolderElseHomesStateFolder) {
  // HOME, TMPDIR and APPDATA all point into dir, so a wrong choice shows up as a different path
  // under dir.
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", (dir / "home").c_str());
  testing::ScopedEnv tmp("TMPDIR", (dir / "tmp").c_str());
  testing::ScopedEnv appdata("APPDATA", (dir / "roaming").c_str());
  {
    testing::ScopedEnv state("XDG_STATE_HOME", (dir / "state").c_str());
    EXPECT_EQ(crash_log_path(), dir / "state" / "kestrowl-host-crash.log");
  }
  // An unset, empty or relative XDG_STATE_HOME is ignored alike, and the path falls back to
  // HOME/.local/state.
  for (const char* state : {static_cast<const char*>(nullptr), "", "relative"}) {
    testing::ScopedEnv unset("XDG_STATE_HOME", state);
    EXPECT_EQ(crash_log_path(), dir / "home" / ".local" / "state" / "kestrowl-host-crash.log");
  }
}

TEST_F(CrashHookDeathTest, InstallingTheHookMakesAPrivateStateFolder) {
  // SetUp's write created the folder. Removing it makes install_crash_hook create it, so the check
  // sees the mode the hook chose.
  fs::remove_all(dir_ / "state");
  // std::_Exit ends the child without destructors. Exit code 0 only when the folder's mode is
  // exactly owner_all, and "^$" demands nothing on standard error.
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::_Exit(fs::status(dir_ / "state").permissions() == fs::perms::owner_all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(CrashHookDeathTest, FatalAppendsOneLineAndAbortsSilently) {
  // Captured in the parent and handed to fatal explicitly, so the parent can rebuild the exact
  // file, line and column the child writes.
  const auto site = std::source_location::current();
  EXPECT_EXIT(
      {
        install_crash_hook();
        fatal("spawn log-writer 失败", site);
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  // The parent reads the log after the child aborted. The seeded line is kept, and the new entry
  // follows with the "[panic] " prefix, its message on the next line and one trailing newline.
  EXPECT_EQ(testing::read_text(crash_log()),
            fmt::format("[panic] from an earlier run\n[panic] panicked at {}:{}:{}:\nspawn log-writer 失败\n",
                        site.file_name(), site.line(), site.column()));
}

TEST_F(CrashHookDeathTest, FatalWithoutMessageHasNoSecondLine) {
  // Removed in the parent and again in the child, whose SetUp rewrote it, so the hook creates the
  // file itself and the file holds only its line.
  fs::remove(crash_log());
  const auto site = std::source_location::current();
  EXPECT_EXIT(
      {
        fs::remove(crash_log());
        install_crash_hook();
        fatal("", site);
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  EXPECT_EQ(testing::read_text(crash_log()),
            fmt::format("[panic] panicked at {}:{}:{}\n", site.file_name(), site.line(), site.column()));
  // Masking with perms::all drops the set-id and sticky bits, and a file the hook created must be
  // read-write for its owner only.
  EXPECT_EQ(fs::status(crash_log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The exception leaves a std::thread's function and so ends the process through the hook. With no
// source location it reports <unknown>:0:0 and uses the exception's text as the message.
TEST_F(CrashHookDeathTest, UncaughtExceptionGoesThroughTheHook) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::thread([] { throw std::runtime_error("Failed to setup app: 缺少默认窗口图标，无法创建托盘"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  EXPECT_EQ(testing::read_text(crash_log()),
            "[panic] from an earlier run\n"
            "[panic] panicked at <unknown>:0:0:\nFailed to setup app: 缺少默认窗口图标，无法创建托盘\n");
}

// Without install_crash_hook, the report reaches only standard error, matched by the regex, and
// the log keeps just SetUp's line.
TEST_F(CrashHookDeathTest, BeforeTheHookIsInstalledFatalReportsOnStandardErrorOnly) {
  EXPECT_EXIT(fatal("too early"), ::testing::KilledBySignal(SIGABRT), "panicked at .*:\ntoo early\n$");
  EXPECT_EQ(testing::read_text(crash_log()), "[panic] from an earlier run\n");
}

TEST_F(CrashHookDeathTest, ACrashLogThatIsASymlinkIsNotFollowedAndTheProcessStillAborts) {
  // The log name becomes a link to a file outside the state folder. After the abort, the target
  // must not contain "panicked" (value_or counts a missing target as untouched), and the link must
  // still be a link.
  fs::remove(crash_log());
  testing::write_text(dir_ / "elsewhere", "untouched\n");
  fs::create_symlink(dir_ / "elsewhere", crash_log());
  EXPECT_EXIT(
      {
        install_crash_hook();
        fatal("boom");
      },
      ::testing::KilledBySignal(SIGABRT), "^$");
  EXPECT_EQ(testing::read_text(dir_ / "elsewhere").value_or("").find("panicked"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(crash_log()));
}

}  // namespace
}  // namespace tessarin
