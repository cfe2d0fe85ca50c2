#include "app/tray.h"

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "context/config_store.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "host/host_commands.h"

namespace tessarin {
namespace {

using testing::context_with_icon;
using testing::FakeApp;
using testing::Op;

// A fake shell whose main window exists with its handler and constraints, as after setup.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() : app(context_with_icon()) {}
  void SetUp() override {
    SERVICE_PAUSED.store(false);
    capture_sessions().clear_stop_request();
    ASSERT_TRUE(app.build_window(main_window_definition()));
    install_main_window_handler(app, "main");
    ASSERT_TRUE(tray::create_tray(app));
  }
  void TearDown() override {
    SERVICE_PAUSED.store(false);
    capture_sessions().clear_stop_request();
  }
  void destroy_main() { app.fire_window_event("main", WindowEventKind::Destroyed); }

  FakeApp app;
};

TEST(TrayCreation, NeedsTheDefaultIcon) {
  FakeApp app;  // a context without an icon
  auto s = tray::create_tray(app);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "缺少默认窗口图标，无法创建托盘");
  EXPECT_FALSE(app.tray("main-tray"));
}

TEST_F(TrayTest, TrayHasItsIdTooltipAndFiveItemsInOrder) {
  auto tray = app.tray("main-tray");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "远程被控端 · 运行中");
  EXPECT_FALSE(tray->menu_on_left_click);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"show", "显示主窗口"}, {"copy_code", "复制访问码"}, {"pause", "暂停服务"}, {"settings", "设置"}, {"quit", "退出"}};
  ASSERT_EQ(tray->menu.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tray->menu[i].id, expected[i].first);
    EXPECT_EQ(tray->menu[i].label, expected[i].second);
  }
  EXPECT_EQ(tray->icon.width, 2u);
}

TEST_F(TrayTest, PauseAsksForTheOppositeStateWithoutChangingIt) {
  tray::on_menu_event(app, "pause");
  tray::on_menu_event(app, "pause");  // before any page answered: the same request again
  SERVICE_PAUSED.store(true);
  tray::on_menu_event(app, "pause");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "toggle-pause");
  EXPECT_EQ(events[0].payload, Json(true));
  EXPECT_EQ(events[1].payload, Json(true));
  EXPECT_EQ(events[2].payload, Json(false));
  EXPECT_TRUE(SERVICE_PAUSED.load());
}

TEST_F(TrayTest, CopyCodeCopiesAStoredTextOnly) {
  testing::LogCapture log;
  tray::on_menu_event(app, "copy_code");
  EXPECT_TRUE(app.clipboard_writes().empty()) << "no code stored: nothing happens";

  ASSERT_TRUE(config_store::set_string(app, "accessCode", ""));
  tray::on_menu_event(app, "copy_code");
  ASSERT_TRUE(config_store::set_string(app, "accessCode", "123456789"));
  tray::on_menu_event(app, "copy_code");
  EXPECT_EQ(app.clipboard_writes(), (std::vector<std::string>{"", "123456789"}));

  app.fail(Op::ClipboardWrite, "no clipboard owner");
  tray::on_menu_event(app, "copy_code");
  EXPECT_EQ(log.count("ERROR", "tray", "复制访问码失败：no clipboard owner"), 1u);
}

TEST_F(TrayTest, QuitEndsWithCodeZeroAndUnknownIdsDoNothing) {
  tray::on_menu_event(app, "Quit");
  tray::on_menu_event(app, "");
  EXPECT_FALSE(app.exit_code());
  EXPECT_TRUE(app.events().empty());
  tray::on_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(TrayTest, LeftClickReleaseTogglesOtherMouseEventsDoNot) {
  using E = TrayIconEvent;
  const E ignored[] = {
      {E::Kind::Click, E::Button::Right, E::State::Up},   {E::Kind::Click, E::Button::Left, E::State::Down},
      {E::Kind::DoubleClick, E::Button::Left, E::State::Up}, {E::Kind::Enter, E::Button::Left, E::State::Up},
      {E::Kind::Move, E::Button::Left, E::State::Up},     {E::Kind::Leave, E::Button::Left, E::State::Up},
  };
  for (const auto& e : ignored) tray::on_icon_event(app, e);
  EXPECT_TRUE(app.window("main")->visible);

  const E click{E::Kind::Click, E::Button::Left, E::State::Up};
  tray::on_icon_event(app, click);
  EXPECT_FALSE(app.window("main")->visible);
  tray::on_icon_event(app, click);
  EXPECT_TRUE(app.window("main")->visible);
  EXPECT_TRUE(app.window("main")->focused);

  // A failed visibility query shows the window.
  app.fail(Op::IsWindowVisible, "unknown");
  tray::on_icon_event(app, click);
  EXPECT_TRUE(app.window("main")->visible);

  // No window: a click does not rebuild it.
  app.clear_failure(Op::IsWindowVisible);
  destroy_main();
  tray::on_icon_event(app, click);
  app.run_spawned_tasks();
  EXPECT_FALSE(app.has_window("main"));
}

TEST_F(TrayTest, CloseHidesWhileMinimizeOnCloseReadsTrueAtEachRequest) {
  struct Step {
    std::optional<std::string> setting;
    bool prevented;
  };
  const Step steps[] = {{std::nullopt, true}, {"true", true}, {" 1 ", true}, {"no", false}, {"false", false}};
  for (const auto& step : steps) {
    if (step.setting) { ASSERT_TRUE(config_store::set_string(app, "minimizeOnClose", *step.setting)); }
    ASSERT_TRUE(app.show_window("main"));
    auto event = app.fire_window_event("main", WindowEventKind::CloseRequested);
    EXPECT_EQ(event.prevent_close, step.prevented) << step.setting.value_or("<missing>");
    EXPECT_EQ(app.window("main")->visible, !step.prevented) << step.setting.value_or("<missing>");
  }
}

TEST_F(TrayTest, DestroyingTheMainWindowStopsCapture) {
  app.queue_spawned_tasks(true);
  destroy_main();
  EXPECT_FALSE(capture_sessions().stop_requested()) << "the stop runs as a task";
  EXPECT_EQ(app.run_spawned_tasks(), 1u);
  EXPECT_TRUE(capture_sessions().stop_requested());
}

TEST_F(TrayTest, ShowAndSettingsRebuildADestroyedMainWindow) {
  testing::LogCapture log;
  destroy_main();
  app.queue_spawned_tasks(true);
  tray::on_menu_event(app, "settings");
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].name, "open-settings") << "emitted without waiting for the rebuild";
  EXPECT_TRUE(app.events()[0].payload.is_null());
  EXPECT_FALSE(app.has_window("main"));
  app.run_spawned_tasks();

  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->def.page, "index.html");
  EXPECT_EQ(main->def.title, "Tessarin");
  EXPECT_EQ(main->def.width, 800);
  EXPECT_EQ(main->def.height, 548);
  EXPECT_EQ(main->def.min_width, 800);
  EXPECT_EQ(main->def.min_height, 548);
  EXPECT_FALSE(main->def.resizable);
  EXPECT_TRUE(main->def.centered);
  EXPECT_FALSE(main->maximizable);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(log.count("INFO", "window", "主窗口尺寸约束已应用：固定 800x548、不可拖边缘缩放、最大化禁用（位置可拖动）"), 1u);

  // The rebuilt window closes to the tray again.
  EXPECT_TRUE(app.fire_window_event("main", WindowEventKind::CloseRequested).prevent_close);
}

TEST_F(TrayTest, FailedRebuildIsLoggedAndRetriedByTheNextShow) {
  testing::LogCapture log;
  destroy_main();
  app.fail(Op::BuildWindow, "no display");
  tray::on_menu_event(app, "show");
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_EQ(log.count("ERROR", "tray", "重建主窗口失败：创建主窗口失败：no display"), 1u);
  app.clear_failure(Op::BuildWindow);
  tray::on_menu_event(app, "show");
  EXPECT_TRUE(app.has_window("main"));
}

TEST_F(TrayTest, MaximizeFailureWarnsAndStillConfirmsTheConstraints) {
  testing::LogCapture log;
  app.fail(Op::SetMaximizable, "not supported");
  apply_main_window_constraints(app, "main");
  EXPECT_EQ(log.count("WARN", "window", "禁用最大化按钮失败: not supported"), 1u);
  EXPECT_EQ(log.count("INFO", "window", "主窗口尺寸约束已应用：固定 800x548、不可拖边缘缩放、最大化禁用（位置可拖动）"), 1u);
}

}  // namespace
}  // namespace tessarin
