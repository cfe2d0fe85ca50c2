// InputInjector over the XTest extension, on a connection of its own. Absolute moves span the
// X screen (the virtual desktop); buttons are 1/2/3; wheel amounts become clicks of buttons 4/5
// (vertical) and 6/7 (horizontal), one per notch, with amounts below a notch carried per axis;
// virtual keys go through keysyms to keycodes. Connects on first use and again after the server
// was lost. Each record is confirmed by the server before the next is sent, so the count it
// answers is exact.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/input_injector.h"
#include "platform/x11/wheel_notches.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_error_trap.h"
#include "platform/x11/x_key_mapper.h"

namespace tessarin {

class XTestInputInjector final : public InputInjector {
 public:
  // `display_name` empty: $DISPLAY.
  explicit XTestInputInjector(std::string display_name = {});
  ~XTestInputInjector() override;

  Result<uint32_t> send_input(std::span<const InputRecord> records) override;
  int32_t system_metric(SystemMetric metric) override;

 private:
  Status connect();
  // Takes in keymap and screen-size changes the server announced.
  void drain_events();
  Status carry_out(const MouseInput& input);
  Status carry_out(const KeyboardInput& input);
  // Waits until the server has handled the requests sent under `trap`; its first error, or the
  // loss of the connection, is the failure.
  Status confirm(XErrorTrap& trap);
  void click(unsigned button, int32_t count);

  std::string display_name_;
  std::optional<XDisplay> display_;
  std::unique_ptr<XKeyMapper> keys_;
  int randr_event_base_ = -1;  // -1: no RandR, the screen size is read once
  WheelNotches vertical_;
  WheelNotches horizontal_;
};

}  // namespace tessarin
