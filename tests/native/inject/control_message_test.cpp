// Reading ControlMessages: which members count, their defaults, and the first fault's text.
#include <gtest/gtest.h>

#include "inject/control_message.h"

namespace tessarin::inject {
namespace {

struct ErrorCase {
  const char* msg;
  const char* error;
};

TEST(ControlMessage, FirstFaultNamesItself) {
  const ErrorCase cases[] = {
      {R"([1, 2])", "控制消息缺少 type 字段"},
      {R"("mouse-move")", "控制消息缺少 type 字段"},
      {R"({})", "控制消息缺少 type 字段"},
      {R"({"type": 5})", "控制消息缺少 type 字段"},
      {R"({"type": null, "x": 1})", "控制消息缺少 type 字段"},
      {R"({"type": "Mouse-Move", "x": 1, "y": 1})", "不支持的控制消息 type：Mouse-Move"},
      {R"({"type": "clipboard", "text": "a"})", "不支持的控制消息 type：clipboard"},
      {R"({"type": ""})", "不支持的控制消息 type："},
      {R"({"type": "mouse-move"})", "mouse-move 缺少 x"},
      {R"({"type": "mouse-move", "x": "0.5", "y": 0.5})", "mouse-move 缺少 x"},
      {R"({"type": "mouse-move", "y": "bad"})", "mouse-move 缺少 x"},
      {R"({"type": "mouse-move", "x": 0.5})", "mouse-move 缺少 y"},
      {R"({"type": "mouse-move", "x": 0.5, "y": null})", "mouse-move 缺少 y"},
      {R"({"type": "mouse-move", "x": 0.5, "y": [0.5]})", "mouse-move 缺少 y"},
      {R"({"type": "mouse-click"})", "mouse-click 缺少 button"},
      {R"({"type": "mouse-click", "button": 0, "action": "down"})", "mouse-click 缺少 button"},
      {R"({"type": "mouse-click", "button": "left"})", "mouse-click 缺少 action"},
      {R"({"type": "mouse-click", "button": "left", "action": true})", "mouse-click 缺少 action"},
      {R"({"type": "key-down"})", "键盘事件缺少 code"},
      {R"({"type": "key-up", "code": 65})", "键盘事件缺少 code"},
      {R"({"type": "key-down", "key": "a"})", "键盘事件缺少 code"},
  };
  for (const ErrorCase& c : cases) {
    auto m = parse_control_message(c.msg);
    ASSERT_FALSE(m) << c.msg;
    EXPECT_EQ(m.error(), c.error) << c.msg;
  }
}

TEST(ControlMessage, UnreadableJsonCarriesTheReadersWords) {
  // A number beyond the range of a double is as unreadable as broken syntax.
  for (const char* msg : {"", "not json", R"({"type": "mouse-move", "x": 1)", "{\"type\": \"key-reset\"} x",
                          R"({"type": "mouse-move", "x": 1e400, "y": 0})"}) {
    auto m = parse_control_message(msg);
    ASSERT_FALSE(m) << msg;
    const std::string prefix = "控制消息 JSON 解析失败：";
    EXPECT_TRUE(m.error().starts_with(prefix)) << m.error();
    EXPECT_GT(m.error().size(), prefix.size() + 5) << m.error();
    EXPECT_EQ(m.error().find("json.exception"), std::string::npos) << m.error();
  }
}

TEST(ControlMessage, MembersAndTheirDefaults) {
  struct Case {
    const char* msg;
    ControlMessage expected;
  };
  const Case cases[] = {
      // Integers become floats; other members are ignored.
      {R"({"type": "mouse-move", "x": 1, "y": 0.25, "t": 17})", MouseMoveMessage{1.0, 0.25}},
      {R"({"type": "mouse-move", "x": -3, "y": 1e3})", MouseMoveMessage{-3.0, 1000.0}},
      {R"({"type": "mouse-click", "button": "left", "action": "down", "x": 0.5, "y": 0.5})",
       MouseClickMessage{"left", "down"}},
      {R"({"type": "mouse-wheel"})", MouseWheelMessage{0, 0, 0}},
      {R"({"type": "mouse-wheel", "deltaMode": 1, "deltaX": 2, "deltaY": -1.5})", MouseWheelMessage{1, 2, -1.5}},
      // Only an integer deltaMode counts; 1.0 is a fraction.
      {R"({"type": "mouse-wheel", "deltaMode": 1.0, "deltaY": 3})", MouseWheelMessage{0, 0, 3}},
      {R"({"type": "mouse-wheel", "deltaMode": -7, "deltaY": 3})", MouseWheelMessage{-7, 0, 3}},
      {R"({"type": "mouse-wheel", "deltaMode": "2", "deltaY": 3})", MouseWheelMessage{0, 0, 3}},
      {R"({"type": "mouse-wheel", "deltaMode": 18446744073709551615})", MouseWheelMessage{0, 0, 0}},
      {R"({"type": "mouse-wheel", "deltaX": "5", "deltaY": null})", MouseWheelMessage{0, 0, 0}},
      {R"({"type": "key-down", "code": "KeyA", "key": "a"})", KeyMessage{"KeyA", {}, true}},
      {R"({"type": "key-up", "code": "KeyA", "modifiers": [true]})", KeyMessage{"KeyA", {}, false}},
      {R"({"type": "key-down", "code": "KeyA", "modifiers": {"ctrl": true, "alt": "true", "shift": 1, "meta": true}})",
       KeyMessage{"KeyA", {.ctrl = true, .meta = true}, true}},
      {R"({"type": "key-down", "code": "KeyA", "modifiers": {"alt": true, "shift": true}})",
       KeyMessage{"KeyA", {.alt = true, .shift = true}, true}},
      {R"({"type": "key-reset", "t": 1})", KeyResetMessage{}},
  };
  for (const Case& c : cases) {
    auto m = parse_control_message(c.msg);
    ASSERT_TRUE(m) << c.msg << ": " << m.error();
    EXPECT_TRUE(*m == c.expected) << c.msg;
  }
}

}  // namespace
}  // namespace tessarin::inject
