// The inject_control command through the dispatcher: its argument, its answers, and a move
// carried out by the program's own injector on the X server of $DISPLAY.
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "fakes/fake_app.h"
#include "fakes/x_test_window.h"
#include "fakes/xvfb_server.h"
#include "platform/captured_monitor.h"
#include "support/answer_recorder.h"

namespace tessarin {
namespace {

using testing::FakeApp;
using testing::make_call;

std::shared_ptr<testing::AnswerRecorder> call(FakeApp& app, Json args) {
  auto [c, answer] = make_call("inject_control", std::move(args));
  EXPECT_TRUE(dispatch_command(app, std::move(c)));
  EXPECT_EQ(answer->answers(), 1);  // synchronous: answered before dispatch returns
  return answer;
}

TEST(InjectControlCommand, RefusesWhatItCannotRead) {
  FakeApp app;
  app.queue_spawned_tasks(true);
  EXPECT_EQ(call(app, Json::object())->error(), "命令 inject_control 的参数 msg 无效：缺少该参数");
  EXPECT_EQ(call(app, {{"msg", 5}})->error(), "命令 inject_control 的参数 msg 无效：需要字符串");
  EXPECT_EQ(call(app, {{"msg", Json::parse(R"({"type":"mouse-move"})")}})->error(),
            "命令 inject_control 的参数 msg 无效：需要字符串");
  EXPECT_EQ(call(app, {{"msg", R"({"type":"key-down","code":"Keyb"})"}})->error(),
            "不支持的按键 code：Keyb");
  EXPECT_EQ(app.run_spawned_tasks(), 0u);
}

TEST(InjectControlCommand, MovesThePointerOfTheDesktop) {
  testing::XvfbServer server("800x600x24");
  ASSERT_TRUE(server.running());
  testing::XTestWindow window(server.display());
  CapturedMonitorRect::set(std::nullopt);
  FakeApp app;

  auto answer = call(app, {{"msg", R"({"type":"mouse-move","x":0.25,"y":0.5,"t":1})"}});
  ASSERT_FALSE(answer->error()) << *answer->error();
  EXPECT_EQ(answer->result(), Json());
  EXPECT_EQ(window.pointer().x, 200);
  EXPECT_EQ(window.pointer().y, 300);
  EXPECT_TRUE(call(app, {{"msg", R"({"type":"key-reset"})"}})->result());
}

}  // namespace
}  // namespace tessarin
