// Control messages executed against a fake injector: the records each message produces, the
// pointer mapping, the wheel arithmetic, modifier synchronisation and key reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "fakes/fake_input_injector.h"
#include "fakes/log_capture.h"
#include "support/error_of.h"
#include "inject/inject.h"
#include "platform/captured_monitor.h"

namespace tessarin {

void PrintTo(const MouseInput& m, std::ostream* os) {
  *os << "mouse{dx=" << m.dx << " dy=" << m.dy << " data=" << m.mouse_data << " flags=0x" << std::hex
      << m.flags << std::dec << "}";
}
void PrintTo(const KeyboardInput& k, std::ostream* os) {
  *os << "key{vk=0x" << std::hex << k.vk << " flags=0x" << k.flags << std::dec << "}";
}

namespace inject {
namespace {

using testing::error_of;
using testing::FakeInputInjector;
using testing::LogCapture;
using testing::refuse_key;

InputRecord move(int32_t dx, int32_t dy) { return mouse_record(dx, dy, 0, 0xC001); }
InputRecord wheel(int32_t data) { return mouse_record(0, 0, data, 0x0800); }
InputRecord hwheel(int32_t data) { return mouse_record(0, 0, data, 0x1000); }
InputRecord button(uint32_t flags) { return mouse_record(0, 0, 0, flags); }
InputRecord key(uint16_t vk, uint32_t flags) { return key_record(vk, flags); }

using Records = std::vector<InputRecord>;

class Inject : public ::testing::Test {
 protected:
  void SetUp() override { CapturedMonitorRect::set(std::nullopt); }
  void TearDown() override { CapturedMonitorRect::set(std::nullopt); }

  Status send(const std::string& msg) { return inject_control(injector, msg); }
  Status key_down(const std::string& code, const std::string& mods = "{}") {
    return send(R"({"type":"key-down","code":")" + code + R"(","modifiers":)" + mods + "}");
  }
  Status key_up(const std::string& code, const std::string& mods = "{}") {
    return send(R"({"type":"key-up","code":")" + code + R"(","modifiers":)" + mods + "}");
  }
  std::vector<std::string_view> held_names() { return held.lock().names(); }

  void set_desktop(int32_t x, int32_t y, int32_t w, int32_t h) {
    fake.metrics[SystemMetric::VirtualScreenX] = x;
    fake.metrics[SystemMetric::VirtualScreenY] = y;
    fake.metrics[SystemMetric::VirtualScreenWidth] = w;
    fake.metrics[SystemMetric::VirtualScreenHeight] = h;
  }

  FakeInputInjector fake;
  HeldModifiers held;
  ControlInjector injector{fake, held};
};

TEST_F(Inject, FaultyMessagesSendNothing) {
  for (const char* msg : {"{", R"({"type":"clipboard"})", R"({"type":"mouse-move","x":"1","y":1})",
                          R"({"type":"mouse-click","button":"left","action":"press"})",
                          R"({"type":"mouse-click","button":"Left","action":"down"})",
                          R"({"type":"key-down","code":"Keya"})"}) {
    EXPECT_FALSE(send(msg)) << msg;
  }
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(error_of(send(R"({"type":"mouse-click","button":"left","action":"press"})")),
            "不支持的鼠标按键/动作：left / press");
  EXPECT_EQ(error_of(send(R"({"type":"mouse-click","button":"Left","action":"down"})")),
            "不支持的鼠标按键/动作：Left / down");
  EXPECT_EQ(error_of(key_down("Keya")), "不支持的按键 code：Keya");
  EXPECT_EQ(error_of(key_up("shiftleft")), "不支持的按键 code：shiftleft");
}

TEST_F(Inject, PointerMapping) {
  struct Case {
    const char* name;
    std::optional<MonitorRect> monitor;
    std::array<int32_t, 4> desktop;  // x, y, width, height
    double x, y;
    int32_t dx, dy;
  };
  const Case cases[] = {
      {"right monitor of two", MonitorRect{1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, 0.5, 0.5, 49151, 32768},
      {"whole desktop, origin", std::nullopt, {-1280, -200, 3200, 1280}, 0, 0, 0, 0},
      {"whole desktop, far corner", std::nullopt, {-1280, -200, 3200, 1280}, 1, 1, 65535, 65535},
      {"clamped to right and top", MonitorRect{1920, 0, 1920, 1080}, {0, 0, 3840, 1080}, 1.5, -3, 65535, 0},
      {"clamped left monitor", MonitorRect{0, 0, 1920, 1080}, {0, 0, 3840, 1080}, 7, 2, 32768, 65535},
      {"monitor left of origin", MonitorRect{-1920, 0, 1920, 1080}, {-1920, 0, 3840, 1080}, 0.25, 0, 8192, 0},
      {"centre, halves away from zero", std::nullopt, {0, 0, 2, 2}, 0.5, 0.5, 32768, 32768},
  };
  for (const Case& c : cases) {
    CapturedMonitorRect::set(c.monitor);
    set_desktop(c.desktop[0], c.desktop[1], c.desktop[2], c.desktop[3]);
    fake.calls.clear();
    auto s = injector.mouse_move(c.x, c.y);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    ASSERT_EQ(fake.calls.size(), 1u) << c.name;
    EXPECT_EQ(fake.calls[0], Records{move(c.dx, c.dy)}) << c.name;
  }
}

TEST_F(Inject, PointerTargetsThatCannotBeMapped) {
  for (auto rect : {MonitorRect{1920, 0, 0, 1080}, MonitorRect{0, 0, 1920, -5}}) {
    CapturedMonitorRect::set(rect);
    EXPECT_EQ(error_of(send(R"({"type":"mouse-move","x":0.5,"y":0.5})")), "被采集显示器尺寸无效");
  }
  // A desktop without size falls back to the screen's size, keeping the desktop origin.
  CapturedMonitorRect::set(std::nullopt);
  set_desktop(100, 0, 0, 0);
  fake.metrics[SystemMetric::ScreenWidth] = 1000;
  fake.metrics[SystemMetric::ScreenHeight] = 500;
  ASSERT_TRUE(injector.mouse_move(1, 1));
  EXPECT_EQ(fake.records().back(), move(65535, 65535));
  ASSERT_TRUE(injector.mouse_move(0, 0));
  EXPECT_EQ(fake.records().back(), move(0, 0));
  // With neither, no move is possible, even with a captured monitor.
  fake.metrics[SystemMetric::ScreenWidth] = 0;
  CapturedMonitorRect::set(MonitorRect{0, 0, 100, 100});
  EXPECT_EQ(error_of(send(R"({"type":"mouse-move","x":0.5,"y":0.5})")), "GetSystemMetrics 获取屏幕分辨率失败");
  EXPECT_EQ(fake.calls.size(), 2u);
}

TEST_F(Inject, ButtonsActWhereThePointerIs) {
  struct Case {
    const char* button;
    const char* action;
    uint32_t flags;
  };
  const Case cases[] = {{"left", "down", 0x0002},   {"left", "up", 0x0004},  {"right", "down", 0x0008},
                        {"right", "up", 0x0010},    {"middle", "down", 0x0020}, {"middle", "up", 0x0040}};
  for (const Case& c : cases) {
    fake.calls.clear();
    auto s = send(fmt::format(R"({{"type":"mouse-click","button":"{}","action":"{}","x":0.9,"y":0.9}})",
                              c.button, c.action));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(fake.calls, std::vector<Records>{{button(c.flags)}}) << c.button << " " << c.action;
  }
}

TEST_F(Inject, WheelSteps) {
  struct Case {
    const char* msg;
    std::vector<Records> calls;
  };
  const Case cases[] = {
      {R"({"type":"mouse-wheel","deltaY":100})", {{wheel(-120)}}},
      {R"({"type":"mouse-wheel","deltaMode":1,"deltaY":3})", {{wheel(-120)}}},
      {R"({"type":"mouse-wheel","deltaMode":2,"deltaY":1})", {{wheel(-600)}}},
      {R"({"type":"mouse-wheel","deltaY":10000})", {{wheel(-2400)}}},
      {R"({"type":"mouse-wheel","deltaMode":2,"deltaY":-1e9})", {{wheel(2400)}}},
      {R"({"type":"mouse-wheel","deltaY":-250})", {{wheel(300)}}},
      {R"({"type":"mouse-wheel","deltaX":50})", {{hwheel(60)}}},
      {R"({"type":"mouse-wheel","deltaY":0.4})", {}},
      {R"({"type":"mouse-wheel","deltaX":-0.41,"deltaY":0.41})", {}},
      {R"({"type":"mouse-wheel","deltaMode":1.0,"deltaY":3})", {{wheel(-4)}}},
      {R"({"type":"mouse-wheel","deltaMode":7,"deltaY":100})", {{wheel(-120)}}},
      {R"({"type":"mouse-wheel","deltaMode":1,"deltaX":-1,"deltaY":3})", {{wheel(-120), hwheel(-40)}}},
  };
  for (const Case& c : cases) {
    fake.calls.clear();
    auto s = send(c.msg);
    ASSERT_TRUE(s) << c.msg << ": " << s.error();
    EXPECT_EQ(fake.calls, c.calls) << c.msg;
  }
}

TEST_F(Inject, SendingCountsAnyInsertedRecordAsDone) {
  fake.report_count = 1;
  EXPECT_TRUE(send(R"({"type":"mouse-wheel","deltaX":100,"deltaY":100})"));
  fake.report_count.reset();
  fake.refuse = [](const InputRecord&) { return std::optional<std::string>("输入被拒绝 (X error 2)"); };
  EXPECT_EQ(error_of(send(R"({"type":"mouse-click","button":"left","action":"down"})")),
            "SendInput 失败：输入被拒绝 (X error 2)");
}

TEST_F(Inject, ModifierKeysUseTheirTableAndNeverSync) {
  struct Case {
    const char* code;
    uint16_t vk;
    uint32_t down, up;
  };
  const Case cases[] = {{"ControlLeft", 0xA2, 0x0, 0x2}, {"ControlRight", 0xA3, 0x1, 0x3},
                        {"AltLeft", 0xA4, 0x0, 0x2},     {"AltRight", 0xA5, 0x1, 0x3},
                        {"ShiftLeft", 0xA0, 0x0, 0x2},   {"ShiftRight", 0xA1, 0x1, 0x3},
                        {"MetaLeft", 0x5B, 0x1, 0x3},    {"MetaRight", 0x5C, 0x1, 0x3}};
  for (const Case& c : cases) {
    fake.calls.clear();
    // The modifier flags of the message are not looked at for a modifier key.
    ASSERT_TRUE(key_down(c.code, R"({"ctrl":true,"alt":true,"shift":true,"meta":true})"));
    EXPECT_EQ(held_names(), std::vector<std::string_view>{c.code});
    ASSERT_TRUE(key_up(c.code));
    EXPECT_TRUE(held_names().empty());
    EXPECT_EQ(fake.calls, (std::vector<Records>{{key(c.vk, c.down)}, {key(c.vk, c.up)}})) << c.code;
  }
}

TEST_F(Inject, KeysSyncTheLeftModifiers) {
  ASSERT_TRUE(key_down("KeyA", R"({"ctrl":true})"));
  ASSERT_TRUE(key_up("KeyA", R"({"ctrl":false})"));
  EXPECT_EQ(fake.records(), (Records{key(0xA2, 0), key(0x41, 0), key(0xA2, 2), key(0x41, 2)}));
  EXPECT_TRUE(held_names().empty());

  // A held right-hand modifier gives way to its left counterpart.
  fake.calls.clear();
  ASSERT_TRUE(key_down("ControlRight"));
  ASSERT_TRUE(key_down("KeyC", R"({"ctrl":true})"));
  EXPECT_EQ(fake.records(), (Records{key(0xA3, 1), key(0xA2, 0), key(0xA3, 3), key(0x43, 0)}));
  EXPECT_EQ(held_names(), std::vector<std::string_view>{"ControlLeft"});

  // A modifier key itself is not synchronised.
  fake.calls.clear();
  ASSERT_TRUE(key_down("ShiftLeft", R"({"shift":false})"));
  EXPECT_EQ(fake.records(), Records{key(0xA0, 0)});
  EXPECT_EQ(held_names(), (std::vector<std::string_view>{"ControlLeft", "ShiftLeft"}));

  // All four flags; extended keys carry 0x1.
  fake.calls.clear();
  ASSERT_TRUE(key_down("NumpadEnter", R"({"ctrl":true,"alt":true,"shift":true,"meta":true})"));
  EXPECT_EQ(fake.records(), (Records{key(0xA4, 0), key(0x5B, 1), key(0x0D, 1)}));
  ASSERT_TRUE(key_up("NumpadEnter", R"({"alt":true})"));
  EXPECT_EQ(held_names(), std::vector<std::string_view>{"AltLeft"});
}

TEST_F(Inject, FailedSendsLeaveTheHeldSetAsItWas) {
  // A refused modifier press: the set is unchanged.
  fake.refuse = refuse_key(0xA0, 0, "refused");
  EXPECT_EQ(error_of(key_down("ShiftLeft")), "SendInput 失败：refused");
  EXPECT_TRUE(held_names().empty());

  // A refused press during synchronisation ends the step: the key itself is not sent.
  fake.calls.clear();
  EXPECT_EQ(error_of(key_down("KeyB", R"({"shift":true})")), "SendInput 失败：refused");
  EXPECT_EQ(fake.records(), Records{key(0xA0, 0)});
  EXPECT_TRUE(held_names().empty());

  // A refused key after a successful synchronisation keeps the synchronised modifiers.
  fake.refuse = refuse_key(0x42, 0, "refused");
  EXPECT_FALSE(key_down("KeyB", R"({"ctrl":true})"));
  EXPECT_EQ(held_names(), std::vector<std::string_view>{"ControlLeft"});

  // A refused modifier release keeps it held.
  fake.refuse = refuse_key(0xA2, kKeyUp, "refused");
  EXPECT_FALSE(key_up("ControlLeft"));
  EXPECT_EQ(held_names(), std::vector<std::string_view>{"ControlLeft"});
}

TEST_F(Inject, ResetWithNothingHeldSendsNothing) {
  EXPECT_TRUE(send(R"({"type":"key-reset"})"));
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Inject, ResetKeepsAFailedModifierForTheNextReset) {
  for (const char* code : {"ControlLeft", "AltLeft", "ShiftLeft"}) ASSERT_TRUE(key_down(code));
  fake.calls.clear();
  fake.refuse = refuse_key(0xA4, kKeyUp, "键盘被占用");
  LogCapture log;

  EXPECT_EQ(error_of(send(R"({"type":"key-reset"})")), "1 个修饰键抬起失败（已保留状态待重试）：AltLeft");
  EXPECT_EQ(held_names(), std::vector<std::string_view>{"AltLeft"});
  EXPECT_EQ(fake.records(), (Records{key(0xA2, 2), key(0xA4, 2), key(0xA0, 2)}));
  EXPECT_EQ(log.count("WARN", "inject", "修饰键 AltLeft 抬起失败，保留状态待重试：SendInput 失败：键盘被占用"), 1u);
  auto records = log.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto& r) { return r.target == "inject"; }), 1);

  // Two failures are counted and named in the order tried.
  ASSERT_TRUE(key_down("MetaRight"));
  fake.refuse = [](const InputRecord&) { return std::optional<std::string>("gone"); };
  EXPECT_EQ(error_of(send(R"({"type":"key-reset"})")),
            "2 个修饰键抬起失败（已保留状态待重试）：AltLeft, MetaRight");

  fake.refuse = nullptr;
  fake.calls.clear();
  EXPECT_TRUE(send(R"({"type":"key-reset"})"));
  EXPECT_EQ(fake.records(), (Records{key(0xA4, 2), key(0x5C, 3)}));
  EXPECT_TRUE(held_names().empty());
}

// A controller that leaves mid-press must not leave a key auto-repeating or a button down.
TEST_F(Inject, ResetReleasesEveryKeyAndButtonItPressed) {
  ASSERT_TRUE(key_down("KeyA", R"({"shift":true})"));
  ASSERT_TRUE(key_down("ArrowLeft", R"({"shift":true})"));
  ASSERT_TRUE(key_down("KeyA", R"({"shift":true})"));  // auto-repeat: still one key
  ASSERT_TRUE(key_down("KeyX", R"({"shift":true})"));
  ASSERT_TRUE(key_up("KeyX", R"({"shift":true})"));
  ASSERT_TRUE(send(R"({"type":"mouse-click","button":"left","action":"down"})"));
  ASSERT_TRUE(send(R"({"type":"mouse-click","button":"middle","action":"down"})"));
  ASSERT_TRUE(send(R"({"type":"mouse-click","button":"middle","action":"up"})"));
  ASSERT_TRUE(send(R"({"type":"mouse-click","button":"right","action":"down"})"));
  fake.calls.clear();

  ASSERT_TRUE(send(R"({"type":"key-reset"})"));
  EXPECT_EQ(fake.records(), (Records{key(0x25, 3), key(0x41, 2), button(0x0010), button(0x0004),
                                     key(0xA0, 2)}));
  fake.calls.clear();
  ASSERT_TRUE(send(R"({"type":"key-reset"})"));
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Inject, ResetRetriesAKeyWhoseReleaseFailed) {
  ASSERT_TRUE(key_down("KeyQ"));
  ASSERT_TRUE(key_down("ShiftRight"));
  fake.refuse = refuse_key(0x51, kKeyUp, "busy");
  EXPECT_EQ(error_of(send(R"({"type":"key-reset"})")), "SendInput 失败：busy");
  EXPECT_TRUE(held_names().empty());  // the modifier went up

  fake.refuse = nullptr;
  fake.calls.clear();
  ASSERT_TRUE(send(R"({"type":"key-reset"})"));
  EXPECT_EQ(fake.records(), Records{key(0x51, 2)});
}

}  // namespace
}  // namespace inject
}  // namespace tessarin
