// The clipboard bridge of the pages: read and write the clipboard's text, and watch it. One
// watcher thread polls while at least one watch is open: it wakes every 100 ms to see whether
// it is still wanted and reads the clipboard on every tenth wake, reporting a text that is new
// (by its djb2 hash) as "clipboard-changed". A text the pages write is remembered by its hash
// first, so reading it back is never reported to them as a local change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/app.h"
#include "host/page_limits.h"

namespace tessarin {

// Open watch requests: one per clipboard_start_watch not yet matched by a stop.
inline std::atomic<uint64_t> WATCHERS{0};
// djb2 of the text last seen by the watcher, found when watching started, or last written.
inline std::atomic<uint64_t> LAST_TEXT_HASH{0};

// h = 5381, then h = h * 33 + byte for every byte, modulo 2^64.
uint64_t djb2(std::string_view text);

// What the watcher sleeps on between its looks at WATCHERS; tests pass a virtual one.
class WatchTicker {
 public:
  virtual ~WatchTicker() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
// Real time.
WatchTicker& real_ticker();

Result<std::string> clipboard_read(App& app);
// Refuses texts above MAX_TEXT_BYTES with "文本超过 100 KB（{n} 字节），已拒绝写入".
Status clipboard_write(App& app, const std::string& text);
// Opens a watch; the first open one reads the clipboard (not reported) and starts the watcher
// unless the watcher of an earlier watch is still running, which then carries on.
void clipboard_start_watch(App& app, WatchTicker& ticker = real_ticker());
// Closes a watch; never below zero. The watcher ends at its next look.
void clipboard_stop_watch();

// The same, held by window `window`: its requests are counted apart, so that a stop from a window
// that holds none changes nothing, and a window that goes away without stopping can be let go.
void clipboard_start_watch(App& app, const std::string& window, WatchTicker& ticker = real_ticker());
void clipboard_stop_watch(const std::string& window);
// Closes every watch that `window` still holds (a window destroyed before its page could).
void clipboard_drop_window(const std::string& window);
// Watches that `window` holds.
uint64_t clipboard_window_watches(const std::string& window);
// Closes the watches of window `label` when the shell reports it destroyed.
void release_clipboard_watches_on_destroy(App& app, const std::string& label);

// Watcher threads running now (0 or 1).
int running_watchers();

}  // namespace tessarin
