// Control messages carried out on a real X server (Xvfb) through XTest: where the pointer lands,
// which buttons and keys a window sees, and what the server holds down.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "fakes/x_press_refusal.h"
#include "fakes/x_test_window.h"
#include "fakes/xvfb_server.h"
#include "support/error_of.h"
#include "inject/inject.h"
#include "platform/captured_monitor.h"
#include "platform/x11/xtest_input_injector.h"

namespace tessarin::inject {
namespace {

using testing::error_of;
using testing::XTestWindow;
using testing::XvfbServer;

constexpr int kWidth = 1280, kHeight = 800;

class XInject : public ::testing::Test {
 protected:
  void SetUp() override { CapturedMonitorRect::set(std::nullopt); }
  void TearDown() override { CapturedMonitorRect::set(std::nullopt); }

  Status send(const std::string& msg) { return inject_control(injector, msg); }
  Status key(const char* type, const std::string& code, const std::string& mods = "{}") {
    return send(fmt::format(R"({{"type":"{}","code":"{}","modifiers":{}}})", type, code, mods));
  }
  Status click(const char* button, const char* action) {
    return send(fmt::format(R"({{"type":"mouse-click","button":"{}","action":"{}"}})", button, action));
  }
  Status move(double x, double y) {
    return send(fmt::format(R"({{"type":"mouse-move","x":{},"y":{}}})", x, y));
  }
  unsigned keycode_of(const char* keysym_name) {
    return XKeysymToKeycode(window->display(), XStringToKeysym(keysym_name));
  }
  bool keysym_on(unsigned keycode, KeySym keysym) {
    auto syms = window->keysyms(keycode);
    return std::find(syms.begin(), syms.end(), keysym) != syms.end();
  }
  // The keycodes the server's keymap puts `keysym` on.
  std::vector<unsigned> codes_carrying(KeySym keysym) {
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(window->display(), &min_code, &max_code);
    std::vector<unsigned> codes;
    for (int code = min_code; code <= max_code; ++code)
      if (keysym_on(unsigned(code), keysym)) codes.push_back(unsigned(code));
    return codes;
  }
  // Pressing and releasing `code` types `keysym` and leaves nothing down.
  void expect_types(const char* code, KeySym keysym) {
    ASSERT_TRUE(key("key-down", code)) << code;
    auto press = window->next({KeyPress});
    ASSERT_TRUE(press) << code;
    EXPECT_TRUE(keysym_on(press->xkey.keycode, keysym)) << code;
    ASSERT_TRUE(key("key-up", code)) << code;
    EXPECT_TRUE(window->keys_down().empty()) << code;
  }

  std::unique_ptr<XvfbServer> server = std::make_unique<XvfbServer>(fmt::format("{}x{}x24", kWidth, kHeight));
  std::string display = server->display();
  std::unique_ptr<XTestWindow> window = std::make_unique<XTestWindow>(display);
  XTestInputInjector x{display};
  HeldModifiers held;
  ControlInjector injector{x, held};
};

TEST_F(XInject, ThePointerLandsWhereTheArithmeticSays) {
  struct Case {
    std::optional<MonitorRect> monitor;
    double x, y;
    int px, py;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0, 0, 0},
      {std::nullopt, 1, 1, kWidth - 1, kHeight - 1},
      {std::nullopt, 0.25, 0.75, 320, 600},
      {std::nullopt, 0.5, 0.5, 640, 400},
      {std::nullopt, -2, 9, 0, kHeight - 1},
      {MonitorRect{640, 0, 640, 400}, 0.5, 0.5, 960, 200},
      {MonitorRect{640, 0, 640, 400}, 0, 0, 640, 0},
      {MonitorRect{640, 0, 640, 400}, 1, 1, kWidth - 1, 400},
      {MonitorRect{100, 50, 300, 200}, 0.333, 0.5, 200, 150},
      {MonitorRect{100, 50, 300, 200}, 0.999, 0.001, 400, 50},
  };
  for (const Case& c : cases) {
    CapturedMonitorRect::set(c.monitor);
    auto s = move(c.x, c.y);
    ASSERT_TRUE(s) << s.error();
    auto p = window->pointer();
    EXPECT_EQ(p.x, c.px) << c.x << "," << c.y;
    EXPECT_EQ(p.y, c.py) << c.x << "," << c.y;
  }
}

TEST_F(XInject, ButtonsReachTheWindowUnderThePointer) {
  ASSERT_TRUE(move(0.5, 0.5));
  struct Case {
    const char* button;
    unsigned x_button;
  };
  for (const Case c : {Case{"left", 1}, Case{"right", 3}, Case{"middle", 2}}) {
    ASSERT_TRUE(click(c.button, "down"));
    auto press = window->next({ButtonPress});
    ASSERT_TRUE(press) << c.button;
    EXPECT_EQ(press->xbutton.button, c.x_button);
    EXPECT_EQ(press->xbutton.x, 640);
    ASSERT_TRUE(click(c.button, "up"));
    auto release = window->next({ButtonRelease});
    ASSERT_TRUE(release) << c.button;
    EXPECT_EQ(release->xbutton.button, c.x_button);
  }
}

TEST_F(XInject, WheelNotchesBecomeButtonClicks) {
  ASSERT_TRUE(move(0.5, 0.5));
  struct Case {
    const char* msg;
    std::vector<unsigned> buttons;
  };
  const Case cases[] = {
      {R"({"type":"mouse-wheel","deltaY":100})", {5}},
      {R"({"type":"mouse-wheel","deltaY":-300})", {4, 4, 4}},
      {R"({"type":"mouse-wheel","deltaMode":2,"deltaY":1})", {5, 5, 5, 5, 5}},
      {R"({"type":"mouse-wheel","deltaMode":1,"deltaX":-3})", {6}},
      // Half a notch is carried until the next half completes it.
      {R"({"type":"mouse-wheel","deltaX":50})", {}},
      {R"({"type":"mouse-wheel","deltaX":50})", {7}},
      {R"({"type":"mouse-wheel","deltaY":20})", {}},
      {R"({"type":"mouse-wheel","deltaY":20})", {}},
      {R"({"type":"mouse-wheel","deltaY":20})", {}},
      {R"({"type":"mouse-wheel","deltaY":20})", {}},
      {R"({"type":"mouse-wheel","deltaY":20})", {5}},
      {R"({"type":"mouse-wheel","deltaX":100,"deltaY":100})", {5, 7}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(send(c.msg)) << c.msg;
    // A left click marks the end of what the message produced.
    ASSERT_TRUE(click("left", "down"));
    ASSERT_TRUE(click("left", "up"));
    std::vector<unsigned> seen;
    for (;;) {
      auto e = window->next({ButtonPress});
      ASSERT_TRUE(e) << c.msg;
      if (e->xbutton.button == 1) break;
      seen.push_back(e->xbutton.button);
    }
    EXPECT_EQ(seen, c.buttons) << c.msg;
  }
}

// Every code of the key table, and every modifier, reaches the window on a key that carries the
// expected keysym; keys no key of the keymap carries are bound to a spare keycode while held.
TEST_F(XInject, EveryKeyOfTheTableTypesItsKeysym) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back({fmt::format("Key{}", c), std::string(1, char(c + 32))});
  for (int n = 0; n <= 9; ++n) keys.push_back({fmt::format("Digit{}", n), std::to_string(n)});
  for (int n = 1; n <= 24; ++n) keys.push_back({fmt::format("F{}", n), fmt::format("F{}", n)});
  for (int n = 0; n <= 9; ++n) keys.push_back({fmt::format("Numpad{}", n), fmt::format("KP_{}", n)});
  const std::pair<const char*, const char*> named[] = {
      {"Tab", "Tab"}, {"End", "End"}, {"Home", "Home"}, {"Space", "space"}, {"Enter", "Return"},
      {"Minus", "minus"}, {"Equal", "equal"}, {"Quote", "apostrophe"}, {"Comma", "comma"},
      {"Slash", "slash"}, {"Escape", "Escape"}, {"Delete", "Delete"}, {"Insert", "Insert"},
      {"PageUp", "Prior"}, {"Period", "period"}, {"ArrowUp", "Up"}, {"NumLock", "Num_Lock"},
      {"PageDown", "Next"}, {"CapsLock", "Caps_Lock"}, {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"}, {"Backspace", "BackSpace"}, {"Backslash", "backslash"},
      {"Semicolon", "semicolon"}, {"Backquote", "grave"}, {"NumpadAdd", "KP_Add"},
      {"ArrowRight", "Right"}, {"ScrollLock", "Scroll_Lock"}, {"ContextMenu", "Menu"},
      {"PrintScreen", "Print"}, {"BracketLeft", "bracketleft"}, {"NumpadEnter", "KP_Enter"},
      {"BracketRight", "bracketright"}, {"NumpadDivide", "KP_Divide"},
      {"NumpadDecimal", "KP_Decimal"}, {"NumpadSubtract", "KP_Subtract"},
      {"NumpadMultiply", "KP_Multiply"}, {"ControlLeft", "Control_L"},
      {"ControlRight", "Control_R"}, {"AltLeft", "Alt_L"}, {"AltRight", "Alt_R"},
      {"ShiftLeft", "Shift_L"}, {"ShiftRight", "Shift_R"}, {"MetaLeft", "Super_L"},
      {"MetaRight", "Super_R"}};
  for (auto [code, sym] : named) keys.push_back({code, sym});

  for (const auto& [code, sym_name] : keys) {
    const KeySym sym = XStringToKeysym(sym_name.c_str());
    const bool on_keymap = XKeysymToKeycode(window->display(), sym) != 0;
    auto s = key("key-down", code);
    ASSERT_TRUE(s) << code << ": " << s.error();
    auto press = window->next({KeyPress});
    ASSERT_TRUE(press) << code;
    const unsigned keycode = press->xkey.keycode;
    EXPECT_TRUE(keysym_on(keycode, sym)) << code << " pressed keycode " << keycode << ", not " << sym_name;

    ASSERT_TRUE(key("key-up", code)) << code;
    auto release = window->next({KeyRelease});
    ASSERT_TRUE(release) << code;
    EXPECT_EQ(release->xkey.keycode, keycode) << code;
    if (!on_keymap) {
      // The spare keycode is handed back once the key is up.
      window->keys_down();  // a round trip: the unbinding has been handled
      EXPECT_TRUE(window->keysyms(keycode).empty()) << code << " still bound to keycode " << keycode;
    }
  }
  EXPECT_TRUE(window->keys_down().empty());
  EXPECT_TRUE(held.lock().empty());
}

TEST_F(XInject, HeldModifiersAgreeWithTheServer) {
  ASSERT_TRUE(key("key-down", "ControlRight"));
  ASSERT_TRUE(key("key-down", "KeyC", R"({"ctrl":true})"));
  EXPECT_EQ(held.lock().names(), std::vector<std::string_view>{"ControlLeft"});
  EXPECT_EQ(window->keys_down(), (std::vector<unsigned>{keycode_of("Control_L"), keycode_of("c")}));

  ASSERT_TRUE(key("key-up", "KeyC", R"({"ctrl":true})"));
  ASSERT_TRUE(key("key-down", "ShiftRight"));
  ASSERT_TRUE(key("key-down", "AltLeft"));
  auto down = window->keys_down();
  std::vector<unsigned> expected{keycode_of("Control_L"), keycode_of("Shift_R"), keycode_of("Alt_L")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(down, expected);
  EXPECT_EQ(held.lock().names(), (std::vector<std::string_view>{"ControlLeft", "AltLeft", "ShiftRight"}));
}

// A controller that leaves mid-press: the reset lets go of everything, on the server too.
TEST_F(XInject, AfterResetNothingIsDown) {
  ASSERT_TRUE(move(0.5, 0.5));
  ASSERT_TRUE(key("key-down", "KeyW", R"({"shift":true,"ctrl":true})"));
  ASSERT_TRUE(key("key-down", "F13", R"({"shift":true,"ctrl":true})"));
  ASSERT_TRUE(key("key-down", "MetaRight"));
  ASSERT_TRUE(click("left", "down"));
  ASSERT_TRUE(click("right", "down"));
  EXPECT_EQ(window->keys_down().size(), 5u) << ::testing::PrintToString(window->keys_down());
  EXPECT_NE(window->pointer().mask & (Button1Mask | Button3Mask), 0u);

  ASSERT_TRUE(send(R"({"type":"key-reset"})"));
  EXPECT_TRUE(window->keys_down().empty());
  EXPECT_EQ(window->pointer().mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), 0u);
  EXPECT_TRUE(held.lock().empty());
  EXPECT_EQ(XKeysymToKeycode(window->display(), XK_F13), 0);
}

// A key the keymap lacks, on a keymap with no keycode left to lend: the press fails with the
// sending error and nothing is bound, pressed or held.
TEST_F(XInject, AKeyWithNoFreeKeycodeToLendIsASendFailure) {
  Display* d = window->display();
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  // Every keycode that carries nothing gets a keysym of its own, so none is free.
  for (int code = min_code; code <= max_code; ++code) {
    if (!window->keysyms(unsigned(code)).empty()) continue;
    KeySym filler = XK_VoidSymbol;
    XChangeKeyboardMapping(d, code, 1, &filler, 1);
  }
  XSync(d, False);
  ASSERT_EQ(XKeysymToKeycode(d, XK_F20), 0);

  auto s = key("key-down", "F20");
  ASSERT_FALSE(s);
  EXPECT_EQ(error_of(s), "SendInput 失败：no key of the X keymap carries F20 and no keycode is free to bind it");
  EXPECT_TRUE(window->keys_down().empty());
  EXPECT_EQ(XKeysymToKeycode(d, XK_F20), 0);
  // Its release finds nothing down and succeeds; a key the keymap has still types.
  EXPECT_TRUE(key("key-up", "F20"));
  expect_types("KeyQ", XK_q);
}

// The server refuses the press of a key the keymap lacks, after a spare keycode was lent for it:
// the spare is handed back at once, so the keymap is left as it was, and the key types once the
// server takes its press.
TEST_F(XInject, ASpareLentForARefusedPressIsHandedBack) {
  ASSERT_TRUE(codes_carrying(XK_F14).empty());

  testing::refuse_next_key_press();
  auto s = key("key-down", "F14");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("SendInput 失败：BadValue")) << s.error();
  EXPECT_TRUE(codes_carrying(XK_F14).empty()) << "the lent keycode is still bound";
  EXPECT_TRUE(window->keys_down().empty());
  EXPECT_TRUE(held.lock().empty());

  expect_types("F14", XK_F14);
  EXPECT_TRUE(codes_carrying(XK_F14).empty());
}

TEST_F(XInject, ALostServerIsAFailureNotAnExit) {
  ASSERT_TRUE(move(0.5, 0.5));
  window.reset();
  server.reset();
  auto s = key("key-down", "KeyA");
  ASSERT_FALSE(s);
  EXPECT_EQ(error_of(s), "SendInput 失败：X connection lost");
  // The next call tries to reconnect; what it finds depends on whether a parallel test's server
  // has taken the freed display number, so only the failure to open a display is checked, below.
}

TEST(XInjectWithoutServer, MovesAndKeysFail) {
  XTestInputInjector x(":9876");
  HeldModifiers held;
  ControlInjector injector(x, held);
  EXPECT_EQ(error_of(inject_control(injector, R"({"type":"mouse-move","x":0.5,"y":0.5})")),
            "GetSystemMetrics 获取屏幕分辨率失败");
  EXPECT_EQ(error_of(inject_control(injector, R"({"type":"key-down","code":"ShiftLeft"})")),
            "SendInput 失败：cannot open X display \":9876\"");
  EXPECT_TRUE(held.lock().empty());
}

}  // namespace
}  // namespace tessarin::inject
