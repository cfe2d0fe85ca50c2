// One connection to an X server, owned: opened with its own error trap and with a lost-connection
// handler that marks it dead instead of ending the process (Xlib's default). Closed on
// destruction. Use it from one thread at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/x_error_trap.h"
#include "result.h"

struct _XDisplay;

namespace tessarin {

class XConnection {
 public:
  // `name` empty: the server of $DISPLAY.
  static Result<std::unique_ptr<XConnection>> open(const std::string& name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  _XDisplay* display() const { return display_; }
  // The server went away; nothing may be sent any more.
  bool dead() const { return dead_.load(std::memory_order_relaxed); }

  // Waits until the server has handled every request sent so far; the first error it reported
  // for them, or the loss of the connection, is the failure.
  Status sync();

 private:
  explicit XConnection(_XDisplay* display);
  static void on_connection_lost(_XDisplay* display, void* self);

  _XDisplay* display_;
  std::unique_ptr<XErrorTrap> trap_;
  std::atomic<bool> dead_{false};
};

}  // namespace tessarin
