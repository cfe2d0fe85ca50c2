// The system clipboard as plain text: the facility the shell registers for the program.
#pragma once

#include <string>

#include "base/result.h"

namespace tessarin::platform {

class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  // The current text as UTF-8; an error when the clipboard holds no text or cannot be read.
  virtual Result<std::string> read_text() = 0;
  // Replaces the clipboard content with `text`.
  virtual Status write_text(const std::string& text) = 0;
};

// The process's clipboard: the CLIPBOARD selection of the X display named by $DISPLAY, served
// for as long as the process runs.
TextClipboard& system_clipboard();

}  // namespace tessarin::platform
