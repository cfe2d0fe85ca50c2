// ControlMessage: the JSON text in which a viewer describes one mouse or keyboard event. Parsing
// checks the type first, then the members the type needs, in a fixed order, so that a faulty
// message always names its first fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace tessarin::inject {

// The DOM event's modifier states, each false unless the message says true.
struct KeyModifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  bool operator==(const KeyModifiers&) const = default;
};

struct MouseMoveMessage {
  double x = 0;  // fraction of the picture's width, not yet clamped
  double y = 0;
  bool operator==(const MouseMoveMessage&) const = default;
};

struct MouseClickMessage {
  std::string button;
  std::string action;
  bool operator==(const MouseClickMessage&) const = default;
};

struct MouseWheelMessage {
  int64_t delta_mode = 0;  // 1 lines, 2 pages, anything else pixels
  double delta_x = 0;
  double delta_y = 0;
  bool operator==(const MouseWheelMessage&) const = default;
};

struct KeyMessage {
  std::string code;
  KeyModifiers modifiers;
  bool is_down = false;
  bool operator==(const KeyMessage&) const = default;
};

struct KeyResetMessage {
  bool operator==(const KeyResetMessage&) const = default;
};

using ControlMessage =
    std::variant<MouseMoveMessage, MouseClickMessage, MouseWheelMessage, KeyMessage, KeyResetMessage>;

// The message, or the error text of its first fault.
Result<ControlMessage> parse_control_message(std::string_view text);

}  // namespace tessarin::inject
