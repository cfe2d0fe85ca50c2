// The clipboard as other programs meet it: a private X server and a second X client that owns
// and reads CLIPBOARD the way any desktop program does.
#include "platform/x11/x11_clipboard.h"

#include <gtest/gtest.h>

#include "fakes/clipboard_watch_fixture.h"
#include "fakes/run_command.h"
#include "fakes/x_clipboard_peer.h"
#include "fakes/xvfb_server.h"
#include "host/clipboard.h"

namespace tessarin {
namespace {
using namespace std::chrono_literals;
using platform::X11Clipboard;
using testing::run_command;
using testing::XClipboardPeer;

// A text of `bytes` UTF-8 bytes mixing ASCII, CJK and emoji, so a cut inside a character would
// show.
std::string mixed_text(size_t bytes) {
  const std::string pieces[] = {"剪贴板", "😀", "abc\n", "é"};
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += pieces[i % 4];
  while (out.size() > bytes) out.pop_back();
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  while (out.size() < bytes) out += 'z';
  return out;
}

class X11ClipboardTest : public testing::ClipboardWatchFixture {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::XvfbServer(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    clipboard_ = std::make_unique<X11Clipboard>(xvfb_->display());
    peer_ = std::make_unique<XClipboardPeer>(xvfb_->display());
    app_.use_clipboard(clipboard_.get());
    peer_->disown();
  }

  static testing::XvfbServer* xvfb_;
  std::unique_ptr<X11Clipboard> clipboard_;
  std::unique_ptr<XClipboardPeer> peer_;
};

testing::XvfbServer* X11ClipboardTest::xvfb_ = nullptr;

TEST_F(X11ClipboardTest, ReadsTheTextAnotherProgramOwnsAndTheWatcherReportsItOnce) {
  EXPECT_EQ(run_command(app_, "clipboard_read"), Result<Json>(tessarin::fail("剪贴板为空")));

  clipboard_start_watch(app_, ticker_);
  peer_->own({{"UTF8_STRING", "from another program"}, {"STRING", "latin"}});
  EXPECT_EQ(run_command(app_, "clipboard_read"), Json("from another program"));
  ticker_.advance(3000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"from another program"});

  // An image, an empty text and no owner at all are not news; the text coming back is not either.
  peer_->own({{"image/png", "\x89PNG\r\n\x1a\n"}});
  EXPECT_EQ(clipboard_->read_text(), Result<std::string>(tessarin::fail("剪贴板中没有文本")));
  ticker_.advance(1000ms);
  peer_->own({{"UTF8_STRING", ""}});
  EXPECT_EQ(clipboard_->read_text(), "");
  ticker_.advance(1000ms);
  peer_->disown();
  ticker_.advance(1000ms);
  peer_->own({{"UTF8_STRING", "from another program"}});
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"from another program"});
}

TEST_F(X11ClipboardTest, PrefersUtf8AndConvertsLatin1) {
  peer_->own({{"text/plain;charset=utf-8", "plain ü"}, {"STRING", "caf\xe9"}});
  EXPECT_EQ(clipboard_->read_text(), "plain ü");
  peer_->own({{"STRING", "caf\xe9"}});
  EXPECT_EQ(clipboard_->read_text(), "café");
  // An owner that cannot list its formats is asked for text directly.
  peer_->own({{"UTF8_STRING", "no list"}}, /*list_targets=*/false);
  EXPECT_EQ(clipboard_->read_text(), "no list");
  // Bytes that are not UTF-8 still arrive as text.
  peer_->own({{"UTF8_STRING", "bad \xff end"}});
  EXPECT_EQ(clipboard_->read_text(), "bad \xEF\xBF\xBD end");
}

TEST_F(X11ClipboardTest, LargeTextsTravelInIncrStepsBothWays) {
  const std::string theirs = mixed_text(300 * 1024);
  peer_->own({{"UTF8_STRING", theirs}});
  auto read = run_command(app_, "clipboard_read");  // no size limit on reading
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == Json(theirs));
  EXPECT_GT(peer_->incr_replies(), 0);

  const std::string ours = mixed_text(300 * 1024 + 7);
  ASSERT_TRUE(clipboard_->write_text(ours));
  const auto got = peer_->read("UTF8_STRING");
  ASSERT_TRUE(got);
  EXPECT_TRUE(peer_->last_read_was_incr());
  EXPECT_EQ(got->size(), ours.size());
  EXPECT_TRUE(*got == ours);
  // Small texts come in one piece.
  ASSERT_TRUE(clipboard_->write_text("small"));
  EXPECT_EQ(peer_->read("UTF8_STRING"), "small");
  EXPECT_FALSE(peer_->last_read_was_incr());
}

TEST_F(X11ClipboardTest, OurTextIsServedExactlyAndNeverEchoed) {
  peer_->own({{"UTF8_STRING", "before"}});
  clipboard_start_watch(app_, ticker_);
  const std::string text = "你好，世界 👋🏽 emoji & 中文";
  ASSERT_EQ(run_command(app_, "clipboard_write", {{"text", text}}), Json());

  EXPECT_EQ(peer_->read("UTF8_STRING"), text);
  EXPECT_EQ(peer_->read("text/plain;charset=utf-8"), text);
  EXPECT_EQ(peer_->read("STRING"), "????? ?? emoji & ??");
  EXPECT_EQ(peer_->read("image/png"), std::nullopt);
  const auto targets = peer_->targets();
  for (const char* t : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;

  // While we own it, a read answers our own text.
  EXPECT_EQ(run_command(app_, "clipboard_read"), Json(text));
  ticker_.advance(3000ms);
  EXPECT_TRUE(reported().empty());

  // Too large: refused before the clipboard is touched.
  EXPECT_EQ(run_command(app_, "clipboard_write", {{"text", std::string(102401, 'x')}}),
            Result<Json>(tessarin::fail("文本超过 100 KB（102401 字节），已拒绝写入")));
  EXPECT_EQ(peer_->read("UTF8_STRING"), text);

  // Someone else takes it: their text is read, and reported.
  peer_->own({{"UTF8_STRING", "the user copied this"}});
  EXPECT_EQ(clipboard_->read_text(), "the user copied this");
  ticker_.advance(1000ms);
  EXPECT_EQ(reported(), std::vector<std::string>{"the user copied this"});
}

TEST_F(X11ClipboardTest, ALostServerIsAnErrorNotTheEndOfTheProcess) {
  testing::XvfbServer own_server;
  X11Clipboard clipboard(own_server.display());
  ASSERT_TRUE(clipboard.write_text("soon gone"));
  own_server.stop();
  EXPECT_FALSE(clipboard.read_text());
  // A reconnect may find a parallel test's server on the freed display number, so the failure to
  // open a display is checked against a number nobody uses, below.

  X11Clipboard nowhere(":9999");
  auto r = nowhere.read_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法连接 X 显示服务器 :9999");
}

}  // namespace
}  // namespace tessarin
