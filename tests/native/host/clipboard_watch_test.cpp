#include "host/clipboard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/clipboard_watch_fixture.h"
#include "fakes/run_command.h"
#include "host/host_commands.h"

namespace tessarin {
namespace {
using namespace std::chrono_literals;
using testing::Op;
using testing::run_command;

TEST(Djb2, KnownValues) {
  EXPECT_EQ(djb2(""), 5381u);
  EXPECT_EQ(djb2("a"), 177670u);
  EXPECT_EQ(djb2("hello"), 210714636441u);
  EXPECT_EQ(djb2("The quick brown fox jumps over the lazy dog"), 3950289020261251294u);  // wraps modulo 2^64
  EXPECT_EQ(djb2("剪贴板"), 250068332716330319u);  // bytes of the UTF-8 encoding
}

// Holds one call of a clipboard operation inside the operation until the test lets it go, so the
// test can run something else exactly while the call is under way.
class Gate {
 public:
  void arm() {
    std::lock_guard guard(lock_);
    armed_ = true;
    entered_ = false;
  }
  // Called inside the operation.
  void pass() {
    std::unique_lock guard(lock_);
    if (!armed_) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !armed_; });
  }
  void wait_entered() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return entered_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool entered_ = false;
};

// A clipboard whose read answers the text it found when called, and whose write changes the
// text only when it returns, as a clipboard served by another thread or program does.
class GatedClipboard : public platform::TextClipboard {
 public:
  Result<std::string> read_text() override {
    std::string found;
    {
      std::lock_guard guard(lock_);
      found = text_;
    }
    reads.pass();
    return found;
  }
  Status write_text(const std::string& text) override {
    writes.pass();
    std::lock_guard guard(lock_);
    text_ = text;
    return {};
  }
  void set(const std::string& text) {
    std::lock_guard guard(lock_);
    text_ = text;
  }

  Gate reads, writes;

 private:
  std::mutex lock_;
  std::string text_;
};

class ClipboardWatchTest : public testing::ClipboardWatchFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(WATCHERS.load(), 0u);
    ASSERT_EQ(running_watchers(), 0);
    LAST_TEXT_HASH.store(0);
  }
  void start() {
    clipboard_start_watch(app_, ticker_);
    ASSERT_TRUE(ticker_.settle());
  }
};

TEST_F(ClipboardWatchTest, OneWatcherPollsWhileAnyWatchIsOpenAndEndsWithinATick) {
  clipboard_start_watch(app_, "main", ticker_);
  clipboard_start_watch(app_, "main", ticker_);
  ASSERT_TRUE(ticker_.settle());
  EXPECT_EQ(WATCHERS.load(), 2u);
  EXPECT_EQ(running_watchers(), 1);

  ASSERT_EQ(run_command(app_, "clipboard_stop_watch"), Json());
  EXPECT_EQ(WATCHERS.load(), 1u);
  app_.set_clipboard_text("still watched");
  ticker_.advance(1000ms);
  EXPECT_EQ(running_watchers(), 1);
  EXPECT_EQ(reported(), std::vector<std::string>{"still watched"});

  clipboard_stop_watch("main");
  EXPECT_EQ(WATCHERS.load(), 0u);
  EXPECT_EQ(running_watchers(), 1);  // asleep until its next look
  ticker_.advance(100ms);
  EXPECT_EQ(running_watchers(), 0);
  clipboard_stop_watch("main");  // unmatched: stays at zero
  clipboard_stop_watch();
  EXPECT_EQ(WATCHERS.load(), 0u);
}

TEST_F(ClipboardWatchTest, ReadsOnEveryTenthTickAndReportsOnlyNewTexts) {
  app_.set_clipboard_text("there before");
  start();
  EXPECT_EQ(LAST_TEXT_HASH.load(), djb2("there before"));
  ticker_.advance(3000ms);
  EXPECT_TRUE(reported().empty());  // the text found at the start is not news

  app_.set_clipboard_text("A");
  ticker_.advance(900ms);
  EXPECT_TRUE(reported().empty());  // the next read is one second after the previous one
  ticker_.advance(100ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"A"});
  ticker_.advance(2000ms);
  EXPECT_EQ(reported().size(), 1u);

  app_.set_clipboard_text("");  // empty
  ticker_.advance(1000ms);
  app_.set_clipboard_text(std::nullopt);  // no text (an image, say)
  ticker_.advance(1000ms);
  app_.fail(Op::ClipboardRead, "clipboard busy");
  ticker_.advance(1000ms);
  app_.clear_failure(Op::ClipboardRead);
  app_.set_clipboard_text("A");  // back again: still the last text seen
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"A"});

  app_.set_clipboard_text("B");
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ClipboardWatchTest, AFailedFirstReadMakesTheFirstTextNews) {
  app_.set_clipboard_text("old");
  app_.fail(Op::ClipboardRead, "locked");
  start();
  EXPECT_EQ(LAST_TEXT_HASH.load(), 0u);
  app_.clear_failure(Op::ClipboardRead);
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"old"});
}

TEST_F(ClipboardWatchTest, SizeLimitOfWritesAndReports) {
  const std::string largest(MAX_TEXT_BYTES, 'x');
  const std::string too_large(MAX_TEXT_BYTES + 1, 'y');
  app_.set_clipboard_text("");
  start();
  app_.set_clipboard_text(too_large);
  ticker_.advance(1000ms);
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(LAST_TEXT_HASH.load(), djb2(""));  // a text out of bounds leaves the hash alone
  EXPECT_EQ(run_command(app_, "clipboard_read"), Json(too_large));  // reading has no limit

  app_.set_clipboard_text(largest);
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{largest});

  EXPECT_EQ(run_command(app_, "clipboard_write", {{"text", too_large}}),
            Result<Json>(tessarin::fail("文本超过 100 KB（102401 字节），已拒绝写入")));
  EXPECT_TRUE(app_.clipboard_writes().empty());
  EXPECT_EQ(run_command(app_, "clipboard_write", {{"text", largest}}), Json());
  EXPECT_EQ(app_.clipboard_writes(), std::vector<std::string>{largest});
}

TEST_F(ClipboardWatchTest, OurOwnWritesAreNotEchoed) {
  start();
  ASSERT_EQ(run_command(app_, "clipboard_write", {{"text", "from the peer 你好 😀"}}), Json());
  EXPECT_EQ(LAST_TEXT_HASH.load(), djb2("from the peer 你好 😀"));
  ticker_.advance(2000ms);
  EXPECT_TRUE(reported().empty());

  // A failed write puts the previous hash back, so the text is news when it arrives otherwise.
  app_.fail(Op::ClipboardWrite, "no owner");
  EXPECT_EQ(run_command(app_, "clipboard_write", {{"text", "lost"}}), Result<Json>(tessarin::fail("no owner")));
  EXPECT_EQ(LAST_TEXT_HASH.load(), djb2("from the peer 你好 😀"));
  app_.set_clipboard_text("lost");
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"lost"});
}

// The watcher with a clipboard whose reads and writes the test can hold half-way.
class ClipboardRaceTest : public ClipboardWatchTest {
 protected:
  void SetUp() override {
    ClipboardWatchTest::SetUp();
    app_.use_clipboard(&clipboard);
  }
  GatedClipboard clipboard;  // outlives the watcher, which TearDown ends
};

TEST_F(ClipboardRaceTest, AReadOverlappingOurWriteNeitherReportsTheOldTextNorEchoesTheNew) {
  clipboard.set("the user's text");
  start();

  // The watcher reads while our write is under way: it still finds the text from before.
  clipboard.writes.arm();
  std::thread writer([&] { EXPECT_TRUE(clipboard_write(app_, "from the peer")); });
  clipboard.writes.wait_entered();
  ticker_.advance(1000ms);
  clipboard.writes.release();
  writer.join();
  ticker_.advance(1000ms);
  EXPECT_TRUE(reported().empty());

  // Our write lands while the watcher's read, begun before it, is under way.
  clipboard.set("copied here");
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"copied here"});
  clipboard.reads.arm();
  std::thread clock([&] { ticker_.advance(1000ms); });
  clipboard.reads.wait_entered();
  EXPECT_TRUE(clipboard_write(app_, "from the peer again"));
  clipboard.reads.release();
  clock.join();
  ticker_.advance(2000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"copied here"});

  // Watching starts while our write is under way: the written text is not news either.
  clipboard_stop_watch();
  ticker_.advance(100ms);
  ASSERT_EQ(running_watchers(), 0);
  clipboard.set("older");
  clipboard.writes.arm();
  std::thread late_writer([&] { EXPECT_TRUE(clipboard_write(app_, "newest")); });
  clipboard.writes.wait_entered();
  clipboard_start_watch(app_, ticker_);
  clipboard.writes.release();
  late_writer.join();
  ASSERT_TRUE(ticker_.settle());
  ticker_.advance(2000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"copied here"});
}

TEST_F(ClipboardWatchTest, AQuickStopAndStartKeepsOneWatcher) {
  start();
  ticker_.advance(500ms);
  clipboard_stop_watch();
  clipboard_start_watch(app_, ticker_);  // before the watcher looked at WATCHERS again
  ASSERT_TRUE(ticker_.settle());
  EXPECT_EQ(running_watchers(), 1);
  app_.set_clipboard_text("after the hand-over");
  ticker_.advance(1000ms);
  EXPECT_EQ(running_watchers(), 1);
  EXPECT_EQ(reported(), std::vector<std::string>{"after the hand-over"});

  // A stop and start after the watcher ended starts a fresh one.
  clipboard_stop_watch();
  ticker_.advance(100ms);
  EXPECT_EQ(running_watchers(), 0);
  start();
  EXPECT_EQ(running_watchers(), 1);
}

TEST_F(ClipboardWatchTest, ReadAnswersTheFacility) {
  app_.set_clipboard_text("hello");
  EXPECT_EQ(run_command(app_, "clipboard_read"), Json("hello"));
  app_.set_clipboard_text(std::nullopt);
  EXPECT_EQ(run_command(app_, "clipboard_read"), Result<Json>(tessarin::fail("剪贴板中没有文本")));
  EXPECT_EQ(run_command(app_, "clipboard_start_watch"), Json());  // through the dispatcher: real time
  EXPECT_EQ(run_command(app_, "clipboard_stop_watch"), Json());
  // That watcher sleeps in real time; wait for it to notice (at most a tick).
  for (int i = 0; i < 1000 && running_watchers() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(running_watchers(), 0);
}


// A watch belongs to the window that asked for it: another window's stop leaves it alone, and a
// viewer window destroyed before its page gave the watch back lets it go.
TEST_F(ClipboardWatchTest, WatchesBelongToTheirWindowAndGoWithIt) {
  ASSERT_EQ(run_command(app_, "open_remote_view", Json::object({{"code", "123456789"}})), Json());
  const std::string viewer = "remote-view-" + std::to_string(REMOTE_VIEW_SEQ.load() - 1);
  ASSERT_TRUE(app_.has_window(viewer));

  clipboard_start_watch(app_, "main", ticker_);
  clipboard_start_watch(app_, viewer, ticker_);
  ASSERT_TRUE(ticker_.settle());
  EXPECT_EQ(WATCHERS.load(), 2u);

  // A window that holds no watch (its control channel never opened) stops nothing.
  ASSERT_EQ(run_command(app_, "clipboard_stop_watch", Json::object(), "remote-view-999"), Json());
  ASSERT_EQ(run_command(app_, "clipboard_stop_watch", Json::object(), "settings"), Json());
  EXPECT_EQ(WATCHERS.load(), 2u);

  // The viewer goes away without its unload running: its watch goes with it, main's stays.
  app_.fire_window_event(viewer, WindowEventKind::Destroyed);
  EXPECT_EQ(WATCHERS.load(), 1u);
  EXPECT_EQ(clipboard_window_watches(viewer), 0u);
  app_.set_clipboard_text("main still watches");
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"main still watches"});

  // Main's own stop, through the command, closes the last one; a second stop changes nothing.
  ASSERT_EQ(run_command(app_, "clipboard_stop_watch", Json::object(), "main"), Json());
  ASSERT_EQ(run_command(app_, "clipboard_stop_watch", Json::object(), "main"), Json());
  EXPECT_EQ(WATCHERS.load(), 0u);
  EXPECT_EQ(clipboard_window_watches("main"), 0u);
  ticker_.advance(100ms);
  EXPECT_EQ(running_watchers(), 0);
}

}  // namespace
}  // namespace tessarin
