// Xlib hands protocol errors to one process-wide handler whose default ends the process. The
// trap installs ours once and keeps, for each connection that registered, the first error it
// has not yet collected; errors of other connections are dropped.
#pragma once

#include <optional>
#include <string>

struct _XDisplay;

namespace tessarin {

class XErrorTrap {
 public:
  // Starts recording the errors of `display`.
  explicit XErrorTrap(_XDisplay* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // The first error recorded since the last call, in words, e.g.
  // "BadValue (integer parameter out of range for operation) (X error 2, request 132.2)".
  // Call after XSync so that every error of the requests sent so far has arrived.
  std::optional<std::string> take();

 private:
  _XDisplay* display_;
};

}  // namespace tessarin
