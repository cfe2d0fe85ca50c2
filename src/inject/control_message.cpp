#include "inject/control_message.h"

#include <limits>

#include <fmt/format.h>

#include "base/json.h"

namespace tessarin::inject {
namespace {

// The reader's own words, without its exception id ("[json.exception.parse_error.101] ").
std::string parse_error_text(const Json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON number as a 64-bit float (integers converted, fractions unchanged).
std::optional<double> number(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> string(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only a JSON integer that fits a signed 64-bit value counts; anything else is 0 (pixels).
int64_t delta_mode(const Json& object) {
  const Json* v = member(object, "deltaMode");
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(u) : 0;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

bool flag(const Json& modifiers, const char* key) {
  const Json* v = member(modifiers, key);
  return v && v->is_boolean() && v->get<bool>();
}

KeyModifiers key_modifiers(const Json& object) {
  const Json* m = member(object, "modifiers");
  if (!m || !m->is_object()) return {};
  return {flag(*m, "ctrl"), flag(*m, "alt"), flag(*m, "shift"), flag(*m, "meta")};
}

}  // namespace

Result<ControlMessage> parse_control_message(std::string_view text) {
  Json v;
  try {
    v = Json::parse(text);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers past a double's range ("1e400"), which the reader reports as
    // out of range rather than as a syntax error.
    return fail(fmt::format("控制消息 JSON 解析失败：{}", parse_error_text(e)));
  }

  std::optional<std::string> type;
  if (v.is_object()) type = string(v, "type");
  if (!type) return fail("控制消息缺少 type 字段");

  if (*type == "mouse-move") {
    auto x = number(v, "x");
    if (!x) return fail("mouse-move 缺少 x");
    auto y = number(v, "y");
    if (!y) return fail("mouse-move 缺少 y");
    return MouseMoveMessage{*x, *y};
  }
  if (*type == "mouse-click") {
    auto button = string(v, "button");
    if (!button) return fail("mouse-click 缺少 button");
    auto action = string(v, "action");
    if (!action) return fail("mouse-click 缺少 action");
    return MouseClickMessage{std::move(*button), std::move(*action)};
  }
  if (*type == "mouse-wheel") {
    return MouseWheelMessage{delta_mode(v), number(v, "deltaX").value_or(0.0),
                             number(v, "deltaY").value_or(0.0)};
  }
  if (*type == "key-down" || *type == "key-up") {
    auto code = string(v, "code");
    if (!code) return fail("键盘事件缺少 code");
    return KeyMessage{std::move(*code), key_modifiers(v), *type == "key-down"};
  }
  if (*type == "key-reset") return KeyResetMessage{};
  return fail(fmt::format("不支持的控制消息 type：{}", *type));
}

}  // namespace tessarin::inject
