// The input records handed to the injector: one mouse or keyboard event each, with the field
// meanings and flag values of the desktop's input-event record, so that what the control logic
// decides can be checked record by record before any platform carries it out.
#pragma once

#include <cstdint>
#include <variant>

namespace tessarin {

// Mouse flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;

// Keyboard flags.
inline constexpr uint32_t kKeyExtended = 0x1;
inline constexpr uint32_t kKeyUp = 0x2;

// One notch of a wheel, in mouseData units.
inline constexpr int32_t kWheelDelta = 120;

// Absolute moves span 0..65535 over the virtual desktop.
inline constexpr int32_t kAbsoluteMax = 65535;

enum class InputType : uint32_t { Mouse = 0, Keyboard = 1 };

struct MouseInput {
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t mouse_data = 0;  // signed wheel amount for the wheel flags, 0 otherwise
  uint32_t flags = 0;
  uint32_t time = 0;
  uintptr_t extra_info = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyboardInput {
  uint16_t vk = 0;
  uint16_t scan = 0;  // never used: keys travel as virtual keys only
  uint32_t flags = 0;
  uint32_t time = 0;
  uintptr_t extra_info = 0;
  bool operator==(const KeyboardInput&) const = default;
};

using InputRecord = std::variant<MouseInput, KeyboardInput>;

inline InputType input_type(const InputRecord& r) {
  return r.index() == 0 ? InputType::Mouse : InputType::Keyboard;
}

inline InputRecord mouse_record(int32_t dx, int32_t dy, int32_t mouse_data, uint32_t flags) {
  return MouseInput{.dx = dx, .dy = dy, .mouse_data = mouse_data, .flags = flags};
}

inline InputRecord key_record(uint16_t vk, uint32_t flags) {
  return KeyboardInput{.vk = vk, .flags = flags};
}

}  // namespace tessarin
