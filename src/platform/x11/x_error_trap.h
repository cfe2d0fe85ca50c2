// Our own handling of X errors. Xlib's default handlers end the process; ours record a protocol
// error for the trap armed on the calling thread's display (or pass it to a handler someone else
// installed earlier), and turn a lost connection into a dead display instead of an exit.
#pragma once

#include "platform/x11/x11_headers.h"

#include <optional>
#include <string>

namespace tessarin {

// Installs the process-wide handlers once; XDisplay::open does this before any connection.
void install_x_error_handlers();
// Marks a connection as ours for as long as it is open (XDisplay does this): its errors stay
// with our handlers, whatever another part of the process installed before them.
void register_own_display(Display* display);
void unregister_own_display(Display* display);

// Catches the protocol errors that calls on `display` raise on this thread while it is alive.
// Traps nest; the innermost one for a display gets the error. A trap held for a thread's whole
// life silences a connection whose errors are routine (the clipboard's requestors come and go).
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far, then answers the first error
  // caught, as text ("BadMatch (invalid parameter attributes), request 73.0").
  std::optional<std::string> check();
  // The first error caught so far, without waiting: enough after a call that waited for its reply.
  const std::optional<std::string>& caught() const { return error_; }

 private:
  friend int on_x_error(Display*, XErrorEvent*);
  Display* display_;
  XErrorTrap* outer_;
  std::optional<std::string> error_;
};

}  // namespace tessarin
