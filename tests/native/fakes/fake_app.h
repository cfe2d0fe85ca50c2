// A fake application handle for native tests: no display, every call recorded. The store is a
// real JsonFileStore in the fake's own data folder; autostart is a real XdgAutostart entry in the
// fake's config folder for a made-up program path. Each operation can be told to fail with a
// given text. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/app.h"
#include "fakes/fake_event_sink.h"
#include "fakes/temp_dir.h"
#include "platform/desktop/xdg_autostart.h"
#include "platform/text_clipboard.h"

namespace tessarin::testing {

// The operations of the handle that can be made to fail.
enum class Op {
  Emit, BuildWindow, ShowWindow, HideWindow, FocusWindow, IsWindowVisible, SetMaximizable,
  ListenWindow, CreateTray, SetTrayTooltip, Notify, ClipboardWrite, OpenUrl,
  AutostartQuery, AutostartEnable, AutostartDisable, Store, ClipboardRead,
};

struct Notification {
  std::string title;
  std::string body;
};

struct FakeWindow {
  WindowDef def;
  bool visible = true;
  bool focused = false;
  bool maximizable = true;
  std::vector<WindowListener> listeners;
};

// Records what the native code sends; send() fails once closed. A channel told to hold its
// messages stands for a page that reads slowly: they stay in its backlog until take_all().
class FakeChannel : public Channel {
 public:
  Status send(std::span<const uint8_t> bytes) override;
  bool is_open() const override;
  size_t backlog() const override;
  void close();
  std::vector<std::vector<uint8_t>> frames() const;
  void hold(bool on);
  // The page takes every message in the backlog; answers how many.
  size_t take_all();

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool hold_ = false;
  size_t backlog_ = 0;
  std::vector<std::vector<uint8_t>> frames_;
};

// An application context with a 2×2 white default icon, as the tray needs.
AppContext context_with_icon();

class FakeApp : public App {
 public:
  explicit FakeApp(AppContext context = AppContext());
  ~FakeApp() override;

  // ---- knobs
  // Makes `op` fail with `error` from now on; clear() makes it succeed again.
  void fail(Op op, std::string error);
  void clear_failure(Op op);
  // spawn() runs tasks at once on the calling thread unless told to queue them.
  void queue_spawned_tasks(bool queue);
  // Runs the queued tasks (and those they queue) in order; answers how many ran.
  size_t run_spawned_tasks();
  // What the clipboard holds: a text, or nothing (reads then fail as "no text"). Writes through
  // the handle replace it.
  void set_clipboard_text(std::optional<std::string> text);
  // Sends clipboard reads and writes to a real clipboard instead (null: back to the fake's own).
  void use_clipboard(platform::TextClipboard* clipboard);
  // Makes was_chosen_in_save_dialog() true for `path`.
  void choose_in_save_dialog(const std::string& path);
  // Registers a channel of `window` that a command argument equal to `arg` refers to.
  std::shared_ptr<FakeChannel> add_channel(const std::string& window, const Json& arg);
  // Runs the window's listeners with an event of `kind`; answers the event as they left it.
  // Destroyed also removes the window.
  WindowEvent fire_window_event(const std::string& label, WindowEventKind kind);

  // ---- records
  // Where emit() records what it passes; capture sessions are given it as their event sink.
  std::shared_ptr<FakeEventSink> event_sink() const { return events_; }
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(const std::string& name) const;
  std::vector<std::string> event_names() const;  // in the order emitted
  std::vector<Notification> notifications() const;
  std::vector<std::string> clipboard_writes() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> tray_tooltips(const std::string& id) const;
  std::optional<TraySpec> tray(const std::string& id) const;
  std::optional<FakeWindow> window(const std::string& label) const;
  std::optional<int> exit_code() const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& program_path() const { return program_path_; }
  XdgAutostart& autostart() { return autostart_; }

  // ---- App
  const AppContext& context() const override;
  Status emit(const std::string& event, const Json& payload) override;
  bool has_window(const std::string& label) override;
  Status build_window(const WindowDef& def) override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  Result<bool> is_window_visible(const std::string& label) override;
  Status set_maximizable(const std::string& label, bool enabled) override;
  Status listen_window(const std::string& label, WindowListener listener) override;
  Status create_tray(TraySpec spec) override;
  Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  Status notify(const std::string& title, const std::string& body) override;
  Status clipboard_write_text(const std::string& text) override;
  Result<std::string> clipboard_read_text() override;
  Status open_url(const std::string& url) override;
  Result<bool> autostart_is_enabled() override;
  Status autostart_enable() override;
  Status autostart_disable() override;
  Result<std::shared_ptr<Store>> store(const std::string& file) override;
  bool was_chosen_in_save_dialog(const std::string& path) override;
  std::shared_ptr<Channel> channel(const std::string& window, const Json& arg) override;
  void spawn(std::function<void()> task) override;
  void exit(int code) override;

 private:
  // The configured failure of `op`, if any (mutex_ held).
  std::optional<std::string> failure(Op op) const;
  Status window_op(Op op, const std::string& label, const std::function<void(FakeWindow&)>& change);

  TempDir root_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path config_dir_;
  const std::filesystem::path program_path_;
  XdgAutostart autostart_;
  const AppContext context_;

  mutable std::mutex mutex_;
  std::map<Op, std::string> failures_;
  const std::shared_ptr<FakeEventSink> events_ = std::make_shared<FakeEventSink>();
  std::vector<Notification> notifications_;
  std::vector<std::string> clipboard_;
  std::optional<std::string> clipboard_text_;
  platform::TextClipboard* real_clipboard_ = nullptr;
  std::vector<std::string> urls_;
  std::map<std::string, TraySpec> trays_;
  std::map<std::string, std::vector<std::string>> tooltips_;
  std::map<std::string, FakeWindow> windows_;
  std::set<std::string> save_dialog_paths_;
  std::vector<std::pair<std::string, Json>> channel_keys_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  bool queue_tasks_ = false;
  std::vector<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::vector<std::shared_ptr<Store>> opened_stores_;  // flushed before the folder goes
};

}  // namespace tessarin::testing
