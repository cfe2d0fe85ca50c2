// A private X server for tests: Xvfb on a display number it picks itself (-displayfd), one
// screen of the given size, stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessarin::testing {

class XvfbServer {
 public:
  XvfbServer(int width = 1280, int height = 800);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // Ends the server now (to test a lost connection).
  void stop();
  pid_t pid() const { return pid_; }
  // Runs xrandr with `args` against this server; answers its exit status.
  int xrandr(const std::vector<std::string>& args) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tessarin::testing
