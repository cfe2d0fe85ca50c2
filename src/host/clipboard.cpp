#include "host/clipboard.h"

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "log/crash.h"

namespace tessarin {
namespace {

constexpr std::chrono::milliseconds kTick{100};
constexpr uint64_t kReadEveryMs = 1000;

// Serialises the watcher's decision to end with a start's decision to spawn, so a quick stop
// and start never leave two watchers polling (nor none).
std::mutex g_watch_lock;
int g_running = 0;  // watcher threads alive; guarded by g_watch_lock

// A read that overlaps one of our writes may answer the text from before it; taking that text's
// hash would replace the written one, and the written text would come back as news. Reads are
// therefore only trusted when no write ran while they did. The lock covers this bookkeeping and
// the hash updates that depend on it, never a clipboard read or write.
std::mutex g_write_lock;
uint64_t g_writes_started = 0;  // guarded by g_write_lock
int g_writes_running = 0;       // guarded by g_write_lock

// A point before a read; the read is trusted when overlaps() is still false after it.
struct ReadWindow {
  uint64_t started;
  bool write_running;
};

ReadWindow open_read_window() {
  std::lock_guard guard(g_write_lock);
  return {g_writes_started, g_writes_running > 0};
}

bool overlaps(const ReadWindow& window) {  // g_write_lock held
  return window.write_running || g_writes_running > 0 || g_writes_started != window.started;
}

class RealTicker : public WatchTicker {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// True, with the watcher counted out, when no watch is open any more.
bool watcher_should_end() {
  std::lock_guard guard(g_watch_lock);
  if (WATCHERS.load() != 0) return false;
  --g_running;
  return true;
}

void look(App& app) {
  const ReadWindow window = open_read_window();
  auto text = app.clipboard_read_text();
  if (!text) return;  // nothing readable this time; keep polling
  if (text->empty() || text->size() > MAX_TEXT_BYTES) return;
  const uint64_t hash = djb2(*text);
  {
    std::lock_guard guard(g_write_lock);
    if (overlaps(window)) return;  // the next look sees the written text
    if (hash == LAST_TEXT_HASH.load()) return;
    LAST_TEXT_HASH.store(hash);
  }
  (void)app.emit("clipboard-changed", *text);
}

void watch_loop(App& app, WatchTicker& ticker) {
  if (watcher_should_end()) return;
  uint64_t elapsed = 0;
  for (;;) {
    ticker.sleep_for(kTick);
    if (watcher_should_end()) return;
    elapsed += kTick.count();
    if (elapsed >= kReadEveryMs) {
      elapsed = 0;
      look(app);
    }
    if (watcher_should_end()) return;
  }
}

}  // namespace

uint64_t djb2(std::string_view text) {
  uint64_t h = 5381;
  for (const char c : text) h = h * 33 + static_cast<uint8_t>(c);
  return h;
}

WatchTicker& real_ticker() {
  static RealTicker ticker;
  return ticker;
}

Result<std::string> clipboard_read(App& app) { return app.clipboard_read_text(); }

Status clipboard_write(App& app, const std::string& text) {
  if (text.size() > MAX_TEXT_BYTES)
    return fail(fmt::format("文本超过 {} KB（{} 字节），已拒绝写入", MAX_TEXT_BYTES / 1024, text.size()));
  // The hash goes in before the text does, so a watcher reading it back sees it as known.
  const uint64_t hash = djb2(text);
  uint64_t before;
  {
    std::lock_guard guard(g_write_lock);
    ++g_writes_started;
    ++g_writes_running;
    before = LAST_TEXT_HASH.exchange(hash);
  }
  const Status written = app.clipboard_write_text(text);
  std::lock_guard guard(g_write_lock);
  --g_writes_running;
  if (!written && LAST_TEXT_HASH.load() == hash) LAST_TEXT_HASH.store(before);
  return written;
}

void clipboard_start_watch(App& app, WatchTicker& ticker) {
  if (WATCHERS.fetch_add(1) > 0) return;
  const ReadWindow window = open_read_window();
  auto text = app.clipboard_read_text();
  {
    // A write during the read has stored the hash of the newer text already.
    std::lock_guard guard(g_write_lock);
    if (!overlaps(window)) LAST_TEXT_HASH.store(text ? djb2(*text) : 0);
  }

  std::lock_guard guard(g_watch_lock);
  if (g_running > 0) return;  // the previous watch's watcher has not ended yet and carries on
  try {
    std::thread(watch_loop, std::ref(app), std::ref(ticker)).detach();
  } catch (const std::system_error& e) {
    fatal(fmt::format("failed to spawn clipboard watcher thread: {}", e.what()));
  }
  ++g_running;
}

void clipboard_stop_watch() {
  uint64_t value = WATCHERS.load();
  while (value != 0 && !WATCHERS.compare_exchange_weak(value, value - 1)) {
  }
}

namespace {
std::mutex g_owner_lock;
std::map<std::string, uint64_t, std::less<>> g_owners;  // window -> open watches; guarded by g_owner_lock
}  // namespace

void clipboard_start_watch(App& app, const std::string& window, WatchTicker& ticker) {
  {
    std::lock_guard guard(g_owner_lock);
    ++g_owners[window];
  }
  clipboard_start_watch(app, ticker);
}

void clipboard_stop_watch(const std::string& window) {
  {
    std::lock_guard guard(g_owner_lock);
    auto it = g_owners.find(window);
    if (it == g_owners.end()) return;
    if (--it->second == 0) g_owners.erase(it);
  }
  clipboard_stop_watch();
}

void clipboard_drop_window(const std::string& window) {
  uint64_t held = 0;
  {
    std::lock_guard guard(g_owner_lock);
    auto it = g_owners.find(window);
    if (it == g_owners.end()) return;
    held = it->second;
    g_owners.erase(it);
  }
  for (uint64_t i = 0; i < held; ++i) clipboard_stop_watch();
}

uint64_t clipboard_window_watches(const std::string& window) {
  std::lock_guard guard(g_owner_lock);
  auto it = g_owners.find(window);
  return it == g_owners.end() ? 0 : it->second;
}

void release_clipboard_watches_on_destroy(App& app, const std::string& label) {
  (void)app.listen_window(label, [label](WindowEvent& event) {
    if (event.kind == WindowEventKind::Destroyed) clipboard_drop_window(label);
  });
}

int running_watchers() {
  std::lock_guard guard(g_watch_lock);
  return g_running;
}

}  // namespace tessarin
