// An X connection of our own, used by one thread only. Opening one first puts Xlib in
// thread-safe mode and installs our error handlers; a connection that breaks is marked lost
// instead of ending the process.
#pragma once

#include "platform/x11/x11_headers.h"

#include <atomic>
#include <memory>
#include <string>

#include "base/result.h"

namespace tessarin {

class XDisplay {
 public:
  // `name` null: $DISPLAY.
  static Result<XDisplay> open(const char* name = nullptr);

  XDisplay(XDisplay&&) noexcept = default;
  XDisplay& operator=(XDisplay&&) noexcept = default;
  ~XDisplay() = default;

  Display* get() const { return display_.get(); }
  Window root() const { return DefaultRootWindow(display_.get()); }
  // The connection broke; every later call on it is void.
  bool lost() const { return lost_->load(); }

 private:
  struct Closer {
    void operator()(Display* d) const;
  };
  XDisplay(Display* display, std::unique_ptr<std::atomic<bool>> lost)
      : lost_(std::move(lost)), display_(display) {}

  // Heap-held so that the exit handler's pointer survives moves; declared first so that it
  // outlives the connection.
  std::unique_ptr<std::atomic<bool>> lost_;
  std::unique_ptr<Display, Closer> display_;
};

}  // namespace tessarin
