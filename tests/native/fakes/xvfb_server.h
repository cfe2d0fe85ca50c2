// An Xvfb server of the test process on a display number of its own choosing (-displayfd), with
// RandR and MIT-SHM, that keeps its state when its last client leaves (-noreset). DISPLAY names it
// while it lives.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessarin::testing {

class XvfbServer {
 public:
  // `screen`: WIDTHxHEIGHTxDEPTH of screen 0; `extra`: more arguments for the server
  // (for example "-extension", "DAMAGE" to run without an extension).
  explicit XvfbServer(const std::string& screen = "1280x800x24", const std::vector<std::string>& extra = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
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
