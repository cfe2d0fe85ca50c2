// TextClipboard on the CLIPBOARD selection of an X display.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/text_clipboard.h"

namespace tessarin::platform {

// Implements TextClipboard over X11. A thread of its own ("clipboard-x11") with its own
// connection owns the selection after a write and serves it to other programs (TARGETS,
// TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8 and STRING, the latter in Latin-1), sending
// texts above 64 KiB in INCR steps; the same thread performs the reads that callers queue,
// preferring UTF8_STRING, then text/plain;charset=utf-8, then STRING, and accepting INCR
// replies. While we own the selection a read answers our own text without a round trip through
// the server. The thread and its connection start at the first call and are started again by a
// later call when the display was unreachable or the connection broke.
class X11Clipboard : public TextClipboard {
 public:
  // `display_name` empty: $DISPLAY.
  explicit X11Clipboard(std::string display_name = {});
  ~X11Clipboard() override;  // gives up the selection and joins the thread

  Result<std::string> read_text() override;
  Status write_text(const std::string& text) override;

  class Worker;

 private:
  // The running worker, started when there is none or the previous one has lost its connection.
  Result<std::shared_ptr<Worker>> worker();

  std::string display_name_;
  std::mutex lock_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace tessarin::platform
