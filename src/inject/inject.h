// Remote input: executes the ControlMessages a controller sends. Pointer positions arrive as
// fractions of the viewer's picture and are mapped onto the captured monitor, or onto the whole
// virtual desktop while no captured monitor is known; keys arrive as DOM codes. Modifier keys
// held by the host are kept in step with each key message's modifier flags.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "inject/control_message.h"
#include "inject/held_input.h"
#include "platform/input_injector.h"
#include "platform/input_records.h"

namespace tessarin::inject {

// Turns control messages into input records for one InputInjector. It owns the book of
// non-modifier keys and buttons it pressed; the held modifiers are a shared set it is given.
// Calls must come from one thread at a time (the program uses the main thread only).
class ControlInjector {
 public:
  ControlInjector(InputInjector& input, HeldModifiers& held);

  Status execute(const ControlMessage& message);

  Status mouse_move(double x, double y);
  Status mouse_click(std::string_view button, std::string_view action);
  // deltaMode 1 = lines, 2 = pages, anything else pixels.
  Status mouse_wheel(int64_t delta_mode, double delta_x, double delta_y);
  Status key_event(std::string_view code, KeyModifiers modifiers, bool is_down);
  Status sync_modifiers(KeyModifiers modifiers);
  // Releases everything the host holds: first the keys and buttons it pressed (reverse order),
  // then the modifiers, whose failed releases stay held for the next reset.
  Status key_reset();
  Status send_input(std::span<const InputRecord> records);

 private:
  Status send_one(const InputRecord& record) { return send_input({&record, 1}); }

  InputInjector& input_;
  HeldModifiers& held_;
  HeldKeys held_keys_;
};

// Parses `msg` and executes it.
Status inject_control(ControlInjector& injector, std::string_view msg);

// The program's command: the desktop's injector and HELD_MODIFIERS, made on first use. Main
// thread only.
Status inject_control(std::string_view msg);

// Lets go of everything the program's injector holds (and so of the spare keycodes it bound), as
// a key-reset would; nothing when no control message ever came. Main thread only.
Status release_held_input();

}  // namespace tessarin::inject
