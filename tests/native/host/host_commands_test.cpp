/*
 * Drives each host command through FakeApp and checks both its answer and what it leaves behind:
 * stored settings, clipboard writes, tray tooltips, events, windows, opened links and log lines.
 * FakeApp's fail and clear_failure make one facility fail, so the tests can see which steps run
 * before an error stops a command and which failures are ignored. choose_hostname is also tested
 * as a pure function. The remote view tests read the shared REMOTE_VIEW_SEQ counter before acting,
 * since its value carries over from earlier tests.
 */
#include "host/host_commands.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text_util.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "fakes/run_command.h"
#include "fakes/temp_dir.h"

namespace tessarin {
namespace {
using testing::FakeApp;
using testing::Op;
using testing::run_command;

// Builds a command's argument object from name-value pairs.
Json args(std::initializer_list<std::pair<const std::string, Json>> members) { return Json(std::map(members)); }

class HostCommandsTest : public ::testing::Test {
 protected:
  // The settings.json store, which the access code and autostart commands write into.
  std::shared_ptr<Store> store() { return *app_.store("settings.json"); }
  FakeApp app_;
};

TEST_F(HostCommandsTest, AccessCodeIsKeptExactlyAsSavedAndCleared) {
  EXPECT_EQ(run_command(app_, "get_access_code"), Json());
  auto copied = run_command(app_, "copy_access_code");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "还没有访问码可复制");

  // The code is stored and returned exactly as given, spaces included, and copy writes that same
  // text to the clipboard.
  ASSERT_EQ(run_command(app_, "save_access_code", args({{"code", " 12345 abc "}})), Json());
  EXPECT_EQ(run_command(app_, "get_access_code"), Json(" 12345 abc "));
  ASSERT_EQ(run_command(app_, "copy_access_code"), Json());
  EXPECT_EQ(app_.clipboard_writes(), std::vector<std::string>{" 12345 abc "});

  ASSERT_EQ(run_command(app_, "clear_access_code"), Json());
  EXPECT_EQ(run_command(app_, "get_access_code"), Json());
  EXPECT_FALSE(store()->get("accessCode").has_value());
  EXPECT_EQ(run_command(app_, "clear_access_code"), Json());  // a missing key is no error

  // An empty stored code is still a code: it is copied.
  ASSERT_EQ(run_command(app_, "save_access_code", args({{"code", ""}})), Json());
  ASSERT_EQ(run_command(app_, "copy_access_code"), Json());
  EXPECT_EQ(app_.clipboard_writes().back(), "");
  // A value that is no string is no code.
  store()->set("accessCode", 123456789);
  EXPECT_EQ(run_command(app_, "get_access_code"), Json());
}

TEST_F(HostCommandsTest, AccessCodeFailuresPassTheFacilityText) {
  ASSERT_EQ(run_command(app_, "save_access_code", args({{"code", "123456789"}})), Json());
  app_.fail(Op::ClipboardWrite, "剪贴板被占用");
  // A facility's own error text becomes the command's error, with no prefix.
  EXPECT_EQ(run_command(app_, "copy_access_code"), Result<Json>(tessarin::fail("剪贴板被占用")));

  app_.fail(Op::Store, "磁盘已满");
  EXPECT_EQ(run_command(app_, "save_access_code", args({{"code", "1"}})), Result<Json>(tessarin::fail("磁盘已满")));
  EXPECT_EQ(run_command(app_, "clear_access_code"), Result<Json>(tessarin::fail("磁盘已满")));
  // With the store still failing, get answers null, and copy reports that there is no code rather
  // than passing on the store's text.
  EXPECT_EQ(run_command(app_, "get_access_code"), Json());
  EXPECT_EQ(run_command(app_, "copy_access_code"), Result<Json>(tessarin::fail("还没有访问码可复制")));
}

TEST_F(HostCommandsTest, SetPausedResetsTheTooltipAndEmitsEveryTime) {
  TraySpec tray;
  tray.id = "main-tray";
  ASSERT_TRUE(app_.create_tray(tray));
  // Setting the same value twice still resets the tooltip and emits an event each time.
  for (bool paused : {true, true, false}) {
    ASSERT_EQ(run_command(app_, "set_paused", args({{"paused", paused}})), Json());
    EXPECT_EQ(run_command(app_, "get_paused"), Json(paused));
  }
  EXPECT_EQ(app_.tray_tooltips("main-tray"),
            (std::vector<std::string>{"远程被控端 · 已暂停（点「暂停服务」可恢复）",
                                      "远程被控端 · 已暂停（点「暂停服务」可恢复）", "远程被控端 · 运行中"}));
  const auto events = app_.events();
  // Three calls give three service-paused events, each carrying the new state.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "service-paused");
  EXPECT_EQ(events[0].payload, Json(true));
  EXPECT_EQ(events[2].payload, Json(false));

  // A tooltip or emission that fails changes nothing of the answer.
  app_.fail(Op::SetTrayTooltip, "no tray host");
  app_.fail(Op::Emit, "no windows");
  EXPECT_EQ(run_command(app_, "set_paused", args({{"paused", true}})), Json());
  EXPECT_EQ(run_command(app_, "get_paused"), Json(true));
  app_.clear_failure(Op::SetTrayTooltip);
  app_.clear_failure(Op::Emit);
  ASSERT_EQ(run_command(app_, "set_paused", args({{"paused", false}})), Json());
}

// Order: the system autostart entry first, then the autoStart setting, then the autostart-changed
// event. Disabling an entry that is already gone is no error and still emits.
TEST_F(HostCommandsTest, SetAutostartWritesTheEntryThenTheWishThenTellsThePages) {
  const auto entry = app_.autostart().entry_path();
  ASSERT_EQ(run_command(app_, "set_autostart", args({{"enabled", true}})), Json());
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(store()->get("autoStart"), Json(true));
  EXPECT_EQ(run_command(app_, "get_autostart"), Json(true));

  ASSERT_EQ(run_command(app_, "set_autostart", args({{"enabled", false}})), Json());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(store()->get("autoStart"), Json(false));
  EXPECT_EQ(run_command(app_, "get_autostart"), Json(false));
  ASSERT_EQ(run_command(app_, "set_autostart", args({{"enabled", false}})), Json());  // nothing to remove

  const auto events = app_.events();
  // One event per set_autostart call, the repeated false included.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "autostart-changed");
  EXPECT_EQ(events[0].payload, Json(true));
  EXPECT_EQ(events[1].payload, Json(false));
}

TEST_F(HostCommandsTest, SetAutostartFailuresStopBeforeTheStoreOrTheEvent) {
  app_.fail(Op::AutostartEnable, "无法写入自启动项");
  EXPECT_EQ(run_command(app_, "set_autostart", args({{"enabled", true}})),
            Result<Json>(tessarin::fail("无法写入自启动项")));
  EXPECT_FALSE(store()->get("autoStart").has_value());
  EXPECT_TRUE(app_.events().empty());
  app_.clear_failure(Op::AutostartEnable);

  // The system setting has changed already; the store and the event have not.
  app_.fail(Op::Store, "磁盘已满");
  EXPECT_EQ(run_command(app_, "set_autostart", args({{"enabled", true}})), Result<Json>(tessarin::fail("磁盘已满")));
  EXPECT_TRUE(std::filesystem::exists(app_.autostart().entry_path()));
  EXPECT_TRUE(app_.events().empty());
  app_.clear_failure(Op::Store);
  // Once the store works again, the failed write is confirmed absent, even though the system entry
  // was already written.
  EXPECT_FALSE(store()->get("autoStart").has_value());

  app_.fail(Op::AutostartQuery, "无法读取");
  // A failing query reads as disabled, not as an error.
  EXPECT_EQ(run_command(app_, "get_autostart"), Json(false));
}

TEST(Hostname, SourcesInOrder) {
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    O computername, hostname;
    const char* system;
    const char* expected;
  };
  // Values are trimmed, including ideographic spaces and newlines. A variable that is set but
  // blank is not skipped for the next source; it yields 本机, just as an empty system name does.
  const Case cases[] = {
      {"COMPUTERNAME wins", O("  DESK-01 \t"), O("other"), "sys", "DESK-01"},
      {"blank COMPUTERNAME is not passed over", O("   "), O("other"), "sys", "本机"},
      {"HOSTNAME when COMPUTERNAME is unset", std::nullopt, O("\u3000box\n"), "sys", "box"},
      {"the system's name when neither is set", std::nullopt, std::nullopt, " kestrel ", "kestrel"},
      {"nothing at all", std::nullopt, std::nullopt, "", "本机"},
      {"blank HOSTNAME", std::nullopt, O(""), "sys", "本机"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_hostname(c.computername, c.hostname, c.system), c.expected) << c.name;
}

TEST(Hostname, TheCommandReadsTheEnvironmentThenTheSystem) {
  FakeApp app;
  {
    testing::ScopedEnv computer("COMPUTERNAME", nullptr);
    testing::ScopedEnv host("HOSTNAME", " build-7 ");
    EXPECT_EQ(run_command(app, "get_hostname"), Json("build-7"));
  }
  {
    // Not valid UTF-8: as if unset.
    testing::ScopedEnv computer("COMPUTERNAME", "\xff\xfe");
    testing::ScopedEnv host("HOSTNAME", "fallback");
    EXPECT_EQ(run_command(app, "get_hostname"), Json("fallback"));
  }
  {
    testing::ScopedEnv computer("COMPUTERNAME", nullptr);
    testing::ScopedEnv host("HOSTNAME", nullptr);
    // One byte is held back so the buffer stays zero-terminated even if the name fills the rest.
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    const std::string_view system = text::trim(buf);
    // The expected value goes through the same trim and fallback as the command.
    EXPECT_EQ(run_command(app, "get_hostname"), Json(system.empty() ? "本机" : std::string(system)));
  }
}

TEST_F(HostCommandsTest, VersionAndNotification) {
  // The notification title and body are fixed, and a notify failure is returned unchanged.
  EXPECT_EQ(run_command(app_, "get_app_version"), (Json{{"version", "1.1.13"}, {"date", "2026-11-19"}}));
  ASSERT_EQ(run_command(app_, "notify_connection"), Json());
  ASSERT_EQ(app_.notifications().size(), 1u);
  EXPECT_EQ(app_.notifications()[0].title, "Tessarin");
  EXPECT_EQ(app_.notifications()[0].body, "有人正在远程连接你的电脑");
  app_.fail(Op::Notify, "no notification daemon");
  EXPECT_EQ(run_command(app_, "notify_connection"), Result<Json>(tessarin::fail("no notification daemon")));
}

TEST_F(HostCommandsTest, RemoteViewWindowsAreNumberedAndCarryTheTrimmedCode) {
  // REMOTE_VIEW_SEQ is shared with other tests, so labels are computed from its value at the
  // start: the first window here is remote-view-<first>.
  const uint64_t first = REMOTE_VIEW_SEQ.load();
  ASSERT_EQ(run_command(app_, "open_remote_view", args({{"code", "  123456789\t"}})), Json());
  ASSERT_EQ(run_command(app_, "open_remote_view", args({{"code", "123456789"}})), Json());

  const auto a = app_.window(fmt::format("remote-view-{}", first));
  const auto b = app_.window(fmt::format("remote-view-{}", first + 1));
  ASSERT_TRUE(a && b);
  // The code is trimmed before it goes into the page address and the title.
  EXPECT_EQ(a->def.page, "remote-view.html?code=123456789");
  EXPECT_EQ(a->def.title, "Tessarin · 123456789");
  EXPECT_EQ(a->def.width, 1280);
  EXPECT_EQ(a->def.height, 800);
  EXPECT_TRUE(a->def.resizable);
  EXPECT_TRUE(a->def.centered);
  EXPECT_EQ(b->def.page, a->def.page);

  // Blank: refused, and no number is used up.
  EXPECT_EQ(run_command(app_, "open_remote_view", args({{"code", " \u3000 "}})),
            Result<Json>(tessarin::fail("访问码不能为空")));
  // Still first + 2: the blank check comes before a number is taken.
  EXPECT_EQ(REMOTE_VIEW_SEQ.load(), first + 2);

  // A failed build still uses up its number.
  app_.fail(Op::BuildWindow, "no display");
  EXPECT_EQ(run_command(app_, "open_remote_view", args({{"code", "1"}})),
            Result<Json>(tessarin::fail("打开远程桌面窗口失败：no display")));
  // first + 3: the number is taken before building, so the failed build uses it up.
  EXPECT_EQ(REMOTE_VIEW_SEQ.load(), first + 3);
}

TEST_F(HostCommandsTest, TheCodeIsEscapedInThePageAddressOnly) {
  const uint64_t n = REMOTE_VIEW_SEQ.load();
  // Only the page address is percent-encoded, with UTF-8 bytes for non-ASCII text; the title shows
  // the code as given.
  ASSERT_EQ(run_command(app_, "open_remote_view", args({{"code", "12&debug=1#x 码"}})), Json());
  const auto w = app_.window(fmt::format("remote-view-{}", n));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->def.page, "remote-view.html?code=12%26debug%3D1%23x%20%E7%A0%81");
  EXPECT_EQ(w->def.title, "Tessarin · 12&debug=1#x 码");
}

// Each of these windows has a fixed label, so a repeated command finds the existing window instead
// of building another.
TEST_F(HostCommandsTest, SettingsAndAboutExistOnceAndComeToTheFront) {
  struct Row {
    const char* command;
    const char* label;
    const char* page;
    const char* title;
    double width, height;
    const char* failure;
  };
  const Row rows[] = {
      {"open_settings", "settings", "settings.html", "设置", 480, 600, "打开设置窗口失败：no display"},
      {"open_about_window", "about", "about.html", "关于 Tessarin", 400, 500, "打开关于窗口失败：no display"},
  };
  for (const auto& r : rows) {
    ASSERT_EQ(run_command(app_, r.command), Json()) << r.command;
    auto w = app_.window(r.label);
    ASSERT_TRUE(w) << r.command;
    EXPECT_EQ(w->def.page, r.page);
    EXPECT_EQ(w->def.title, r.title);
    EXPECT_EQ(w->def.width, r.width);
    EXPECT_EQ(w->def.height, r.height);
    EXPECT_FALSE(w->def.resizable);
    EXPECT_FALSE(w->def.maximizable);
    EXPECT_TRUE(w->def.centered);

    // Present but hidden: shown and focused, not built again (building twice would fail).
    ASSERT_TRUE(app_.hide_window(r.label));
    app_.fail(Op::BuildWindow, "no display");
    ASSERT_EQ(run_command(app_, r.command), Json()) << r.command;
    w = app_.window(r.label);
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);

    // Showing and focusing failures are ignored.
    app_.fail(Op::ShowWindow, "x");
    app_.fail(Op::FocusWindow, "x");
    EXPECT_EQ(run_command(app_, r.command), Json()) << r.command;
    app_.clear_failure(Op::ShowWindow);
    app_.clear_failure(Op::FocusWindow);

    // Once the window is destroyed its label is free, so the next command builds again and meets
    // the build failure that is still set; the failure text carries a per-window prefix.
    app_.fire_window_event(r.label, WindowEventKind::Destroyed);
    EXPECT_EQ(run_command(app_, r.command), Result<Json>(tessarin::fail(r.failure)));
    app_.clear_failure(Op::BuildWindow);
  }
}

TEST_F(HostCommandsTest, DownloadLinksMustStartWithTheUpdateSitePrefix) {
  // The build's site, "http://" or "https://" followed by host[:port], and "/".
  ASSERT_TRUE(DOWNLOAD_URL_PREFIX.starts_with("https://") || DOWNLOAD_URL_PREFIX.starts_with("http://"));
  ASSERT_TRUE(DOWNLOAD_URL_PREFIX.ends_with("/"));
  const std::string prefix(DOWNLOAD_URL_PREFIX);
  const bool secure = prefix.starts_with("https://");
  const std::string scheme = secure ? "https://" : "http://";
  const std::string other_scheme = secure ? "http://" : "https://";
  // The host is the text between the scheme and the final slash.
  const std::string host = prefix.substr(scheme.size(), prefix.size() - scheme.size() - 1);
  std::string upper_host = host;
  for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string url;
    bool accepted;
  };
  // Matching is a plain, case-sensitive prefix test on the text. The upper-case row passes only
  // when the host has no lower-case letters. Hosts that merely start with the host text, a leading
  // space, the other scheme and a prefix missing its final slash are all refused.
  const Case cases[] = {
      {prefix, true},
      {prefix + "Tessarin-1.2.0-setup.exe", true},
      {scheme + upper_host + "/Tessarin-1.2.0-setup.exe", host == upper_host},
      {other_scheme + host + "/Tessarin-1.2.0-setup.exe", false},
      {scheme + host, false},
      {scheme + host + ".evil.example/x", false},
      {scheme + host + "@evil.example/x", false},
      {" " + prefix + "x", false},
      {prefix.substr(0, prefix.size() - 2), false},
      {"", false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto answer = run_command(app_, "open_download_url", args({{"url", c.url}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.accepted) {
      EXPECT_EQ(answer, Json()) << c.url;
      EXPECT_EQ(err, "") << c.url;
      EXPECT_EQ(app_.opened_urls().back(), c.url);
    } else {
      EXPECT_EQ(answer, Result<Json>(tessarin::fail("下载地址不在白名单内，已拒绝打开"))) << c.url;
      EXPECT_EQ(err, "[update] 拒绝打开非白名单 URL: " + c.url + "\n");
    }
  }
  // Accepted rows: the prefix itself, the prefix with a file, and the upper-case row only when it
  // equals the original.
  EXPECT_EQ(app_.opened_urls().size(), host == upper_host ? 3u : 2u);

  // Opening failures get the browser step's prefix.
  app_.fail(Op::OpenUrl, "no browser");
  EXPECT_EQ(run_command(app_, "open_download_url", args({{"url", prefix + "a.exe"}})),
            Result<Json>(tessarin::fail("打开浏览器失败：no browser")));
}

TEST(PageLogging, LevelsAreMatchedExactlyAfterLoweringAsciiCapitals) {
  FakeApp app;
  testing::LogCapture capture;
  struct Case {
    const char* level;
    const char* expected;
  };
  // Levels are lowered for ASCII capitals only and then compared whole; anything else, such as
  // extra letters, a leading space or an unknown word, is logged at INFO.
  const Case cases[] = {{"info", "INFO"},   {"warn", "WARN"},    {"WARN", "WARN"},   {"Error", "ERROR"},
                        {"warning", "INFO"}, {" warn", "INFO"}, {"debug", "INFO"}, {"", "INFO"}};
  for (const auto& c : cases)
    ASSERT_EQ(run_command(app, "log_from_frontend",
                          args({{"level", c.level}, {"module", "rv"}, {"message", fmt::format("level [{}]", c.level)}})),
              Json());
  // Each message includes its own level text, so each case must be counted exactly once.
  for (const auto& c : cases)
    EXPECT_EQ(capture.count(c.expected, "rv", fmt::format("level [{}]", c.level)), 1u) << c.level;
}

}  // namespace
}  // namespace tessarin
