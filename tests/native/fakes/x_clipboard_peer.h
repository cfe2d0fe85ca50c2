// Another program on an X display, for clipboard tests. It owns CLIPBOARD with the formats it is
// given and serves them from a thread of its own (in INCR steps above a size), and it reads the
// selection as any requestor does (following INCR). Written with plain Xlib, independently of
// the program's clipboard code.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::testing {

class XClipboardPeer {
 public:
  explicit XClipboardPeer(const std::string& display);
  ~XClipboardPeer();
  XClipboardPeer(const XClipboardPeer&) = delete;
  XClipboardPeer& operator=(const XClipboardPeer&) = delete;

  // Takes CLIPBOARD offering `formats` (target name -> bytes). Without `list_targets` it
  // refuses TARGETS, as some old programs do. Returns once it owns the selection.
  void own(std::map<std::string, std::string> formats, bool list_targets = true);
  // Gives the selection up (no owner afterwards).
  void disown();
  // Whether another client has taken the selection from us since own().
  bool lost() const { return lost_.load(); }
  // Replies sent in INCR steps so far.
  int incr_replies() const { return incr_replies_.load(); }

  // Asks the current owner for `target`: the bytes, or nothing when refused.
  std::optional<std::string> read(const std::string& target);
  // The target names the owner lists.
  std::vector<std::string> targets();
  // Whether the last read arrived in INCR steps.
  bool last_read_was_incr() const { return last_read_incr_; }

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  std::string display_;
  std::atomic<bool> lost_{false};
  std::atomic<int> incr_replies_{0};
  bool last_read_incr_ = false;
};

}  // namespace tessarin::testing
