#include "inject/inject.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/logger.h"
#include "platform/captured_monitor.h"

namespace tessarin::inject {
namespace {

constexpr std::string_view kTarget = "inject";

// One axis of an absolute move: the fraction clamped to 0..1, placed in the target span, then
// scaled over the virtual desktop to 0..65535 (halves rounded away from zero).
int32_t absolute_axis(double fraction, double origin, double size, double v_origin, double v_size) {
  double c = std::min(1.0, std::max(0.0, fraction));
  double a = std::round(((size * c + origin) - v_origin) / v_size * 65535.0);
  return int32_t(std::clamp(a, 0.0, double(kAbsoluteMax)));
}

// Wheel units of one axis: lines are a third of a notch, pages five notches, pixels a hundredth;
// at most 20 notches either way.
int32_t wheel_amount(int64_t delta_mode, double d) {
  double n = delta_mode == 1 ? d / 3.0 : delta_mode == 2 ? d * 5.0 : d / 100.0;
  n = std::clamp(n, -20.0, 20.0);
  return int32_t(std::round(n * 120.0));
}

struct ButtonFlags {
  std::string_view button;
  MouseButton id;
  uint32_t down;
  uint32_t up;
};

constexpr ButtonFlags kButtons[] = {
    {"left", MouseButton::Left, kMouseLeftDown, kMouseLeftUp},
    {"right", MouseButton::Right, kMouseRightDown, kMouseRightUp},
    {"middle", MouseButton::Middle, kMouseMiddleDown, kMouseMiddleUp},
};

InputRecord modifier_record(std::string_view code, bool down) {
  const ModifierKey& m = kModifierKeys[*modifier_index(code)];
  return key_record(m.vk, down ? m.down_flags : m.up_flags);
}

}  // namespace

ControlInjector::ControlInjector(InputInjector& input, HeldModifiers& held)
    : input_(input), held_(held) {}

Status ControlInjector::execute(const ControlMessage& message) {
  struct Visitor {
    ControlInjector& self;
    Status operator()(const MouseMoveMessage& m) { return self.mouse_move(m.x, m.y); }
    Status operator()(const MouseClickMessage& m) { return self.mouse_click(m.button, m.action); }
    Status operator()(const MouseWheelMessage& m) {
      return self.mouse_wheel(m.delta_mode, m.delta_x, m.delta_y);
    }
    Status operator()(const KeyMessage& m) { return self.key_event(m.code, m.modifiers, m.is_down); }
    Status operator()(const KeyResetMessage&) { return self.key_reset(); }
  };
  return std::visit(Visitor{*this}, message);
}

Status ControlInjector::mouse_move(double x, double y) {
  double vx = input_.system_metric(SystemMetric::VirtualScreenX);
  double vy = input_.system_metric(SystemMetric::VirtualScreenY);
  double vw = input_.system_metric(SystemMetric::VirtualScreenWidth);
  double vh = input_.system_metric(SystemMetric::VirtualScreenHeight);
  if (vw < 1 || vh < 1) {
    vw = input_.system_metric(SystemMetric::ScreenWidth);
    vh = input_.system_metric(SystemMetric::ScreenHeight);
  }
  if (vw < 1 || vh < 1) return fail("GetSystemMetrics 获取屏幕分辨率失败");

  double left = vx, top = vy, w = vw, h = vh;
  if (auto rect = CapturedMonitorRect::get()) {
    left = rect->left;
    top = rect->top;
    w = rect->width;
    h = rect->height;
  }
  if (w <= 0 || h <= 0) return fail("被采集显示器尺寸无效");

  int32_t ax = absolute_axis(x, left, w, vx, vw);
  int32_t ay = absolute_axis(y, top, h, vy, vh);
  return send_one(mouse_record(ax, ay, 0, kMouseMove | kMouseVirtualDesk | kMouseAbsolute));
}

Status ControlInjector::mouse_click(std::string_view button, std::string_view action) {
  for (const ButtonFlags& b : kButtons) {
    if (b.button != button || (action != "down" && action != "up")) continue;
    bool down = action == "down";
    auto s = send_one(mouse_record(0, 0, 0, down ? b.down : b.up));
    if (s) down ? held_keys_.button_down(b.id) : held_keys_.button_up(b.id);
    return s;
  }
  return fail(fmt::format("不支持的鼠标按键/动作：{} / {}", button, action));
}

Status ControlInjector::mouse_wheel(int64_t delta_mode, double delta_x, double delta_y) {
  int32_t vertical = wheel_amount(delta_mode, delta_y);
  int32_t horizontal = wheel_amount(delta_mode, delta_x);
  std::vector<InputRecord> records;
  // A positive deltaY scrolls down, which is backward rotation of the wheel.
  if (vertical != 0) records.push_back(mouse_record(0, 0, -vertical, kMouseWheel));
  if (horizontal != 0) records.push_back(mouse_record(0, 0, horizontal, kMouseHWheel));
  if (records.empty()) return {};
  return send_input(records);
}

Status ControlInjector::key_event(std::string_view code, KeyModifiers modifiers, bool is_down) {
  if (modifier_index(code)) {
    if (auto s = send_one(modifier_record(code, is_down)); !s) return s;
    auto held = held_.lock();
    is_down ? held.insert(code) : held.erase(code);
    return {};
  }

  auto key = code_to_vk(code);
  if (!key) return fail(fmt::format("不支持的按键 code：{}", code));
  if (auto s = sync_modifiers(modifiers); !s) return s;

  uint32_t flags = (key->extended ? kKeyExtended : 0) | (is_down ? 0 : kKeyUp);
  auto s = send_one(key_record(key->vk, flags));
  if (s) is_down ? held_keys_.key_down(*key) : held_keys_.key_up(*key);
  return s;
}

Status ControlInjector::sync_modifiers(KeyModifiers modifiers) {
  // Only the left-hand modifiers are ever wanted; a held right-hand one is let go.
  std::vector<std::string_view> wanted;
  if (modifiers.ctrl) wanted.push_back("ControlLeft");
  if (modifiers.alt) wanted.push_back("AltLeft");
  if (modifiers.shift) wanted.push_back("ShiftLeft");
  if (modifiers.meta) wanted.push_back("MetaLeft");

  std::vector<std::string_view> press, release;
  {
    auto held = held_.lock();
    for (auto code : wanted)
      if (!held.contains(code)) press.push_back(code);
    for (auto code : held.names())
      if (std::find(wanted.begin(), wanted.end(), code) == wanted.end()) release.push_back(code);
  }

  for (auto code : press) {
    if (auto s = send_one(modifier_record(code, true)); !s) return s;
    held_.lock().insert(code);
  }
  for (auto code : release) {
    if (auto s = send_one(modifier_record(code, false)); !s) return s;
    held_.lock().erase(code);
  }
  return {};
}

Status ControlInjector::key_reset() {
  // Keys and buttons first, newest first, so that a key is let go before the modifiers that
  // were pressed for it. A failed release stays in the book for the next reset.
  std::string other_error;
  auto keys = held_keys_.keys();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    auto s = send_one(key_record(it->vk, (it->extended ? kKeyExtended : 0) | kKeyUp));
    if (s) held_keys_.key_up(*it);
    else if (other_error.empty()) other_error = s.error();
  }
  auto buttons = held_keys_.buttons();
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    const ButtonFlags& b = kButtons[size_t(*it)];
    auto s = send_one(mouse_record(0, 0, 0, b.up));
    if (s) held_keys_.button_up(*it);
    else if (other_error.empty()) other_error = s.error();
  }

  std::vector<std::string_view> names = held_.lock().names();
  std::vector<std::string_view> failed;
  for (auto code : names) {
    auto s = send_one(modifier_record(code, false));
    if (s) continue;
    logger::warn(kTarget, fmt::format("修饰键 {} 抬起失败，保留状态待重试：{}", code, s.error()));
    failed.push_back(code);
  }
  {
    auto held = held_.lock();
    for (auto code : names)
      if (std::find(failed.begin(), failed.end(), code) == failed.end()) held.erase(code);
  }

  if (!failed.empty())
    return fail(fmt::format("{} 个修饰键抬起失败（已保留状态待重试）：{}", failed.size(),
                            fmt::join(failed, ", ")));
  if (!other_error.empty()) return fail(std::move(other_error));
  return {};
}

Status ControlInjector::send_input(std::span<const InputRecord> records) {
  auto sent = input_.send_input(records);
  if (!sent) return fail(fmt::format("SendInput 失败：{}", sent.error()));
  return {};
}

Status inject_control(ControlInjector& injector, std::string_view msg) {
  auto message = parse_control_message(msg);
  if (!message) return fail(std::move(message.error()));
  return injector.execute(*message);
}

namespace {

// Made on first use and never destroyed: the held modifiers outlive every message, and the
// injector's X connection is only ever used from the main thread.
ControlInjector* program_injector = nullptr;

}  // namespace

Status inject_control(std::string_view msg) {
  if (program_injector == nullptr) program_injector = new ControlInjector(*make_input_injector().release(), held_modifiers());
  return inject_control(*program_injector, msg);
}

Status release_held_input() {
  if (program_injector == nullptr) return {};  // nothing was ever pressed
  return program_injector->key_reset();
}

}  // namespace tessarin::inject
