#include "x_connection.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/x11_headers.h"

namespace tessarin {

namespace {

// Xlib's default reaction to a lost connection ends the process before any per-connection
// handler runs. Ours only returns; then each connection's own exit handler decides (ours marks
// the connection dead, the default one of other connections still exits).
int on_io_error(Display*) { return 0; }

}  // namespace

Result<std::unique_ptr<XConnection>> XConnection::open(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetIOErrorHandler(on_io_error);
  });
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    std::string shown = name.empty() ? std::string(XDisplayName(nullptr)) : name;
    return fail(fmt::format("无法连接 X 服务器 \"{}\"", shown));
  }
  return std::unique_ptr<XConnection>(new XConnection(display));
}

XConnection::XConnection(Display* display)
    : display_(display), trap_(std::make_unique<XErrorTrap>(display)) {
  XSetIOErrorExitHandler(display_, &XConnection::on_connection_lost, this);
}

XConnection::~XConnection() {
  // Errors raised while closing still land in the trap, which goes away with the connection.
  XCloseDisplay(display_);
  trap_.reset();
}

void XConnection::on_connection_lost(Display*, void* self) {
  // Returning keeps the process alive; Xlib refuses further I/O on this display.
  static_cast<XConnection*>(self)->dead_.store(true, std::memory_order_relaxed);
}

Status XConnection::sync() {
  if (dead()) return fail("X 服务器连接已断开");
  XSync(display_, False);
  if (dead()) return fail("X 服务器连接已断开");
  if (auto error = trap_->take()) return fail(std::move(*error));
  return {};
}

}  // namespace tessarin
