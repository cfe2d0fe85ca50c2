// The application over Qt WebEngine: owns the windows, the tray icons, the pages' channels and
// the facilities, and runs the event loop. The App members may be called from any thread and do
// their Qt work on the GUI thread (waiting for it only when they return something from there);
// everything else here runs on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/app.h"
#include "platform/desktop/xdg_autostart.h"
#include "shell/builder_parts.h"
#include "shell/channel_hub.h"
#include "shell/shell.h"

class QWebEngineProfile;

namespace tessarin::shell {

class AssetScheme;
class PageBridge;
class ShellWindow;
class SingleInstance;
class TrayIcon;

class QtApp final : public QObject, public App, public Application {
  Q_OBJECT

 public:
  QtApp(std::shared_ptr<Builder::Parts> parts, AppContext context, std::unique_ptr<SingleInstance> instance);
  ~QtApp() override;

  // Starts what must run before the event loop (answering later starts of the program).
  Status start();

  // App
  const AppContext& context() const override { return context_; }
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

  // Application
  [[noreturn]] void run() override;

  // For the windows and page bridges.
  QWebEngineProfile* profile() const { return profile_; }
  const QString& bridge_script() const { return bridge_script_; }
  uint64_t next_document() { return ++last_document_; }
  void document_gone(uint64_t document) { channels_.close_document(document); }
  // `args` is the JSON text of the arguments; `bulk` the long strings it names by placeholder.
  void dispatch(PageBridge& bridge, int call, const std::string& kind, const std::string& name, std::string args,
                std::vector<std::string> bulk);
  void deliver_answer(uint64_t bridge, uint64_t document, int call, bool ok, const QString& payload);
  void window_closed(ShellWindow& window);
  // The tray icon `id`, or the first one when `id` is empty; null when there is none.
  TrayIcon* tray(const std::string& id);
  // Records `path` as returned by the save dialog (file transfers may then write it).
  void remember_save_dialog_choice(const std::string& path);

 private:
  Status require(Facility facility) const;
  ShellWindow* find(const std::string& label) const;
  Status create_window(const WindowDef& def);
  // Runs `action` on the window `label` on the GUI thread.
  template <class F>
  auto with_window(const std::string& label, F action);
  void deliver_event(ShellWindow* only, const QString& event, const QString& payload);
  void run_operation(PageBridge& bridge, const std::string& operation, const Json& args,
                     const std::shared_ptr<Answer>& answer);
  void save_dialog(ShellWindow& window, const Json& args, const std::shared_ptr<Answer>& answer);
  void on_ready();
  // Turns SIGTERM, SIGINT and SIGHUP into an exit request handled on this thread.
  void watch_exit_signals();
  [[noreturn]] void end_process(int code);

  std::shared_ptr<Builder::Parts> parts_;
  const AppContext context_;
  std::unique_ptr<SingleInstance> instance_;
  QWebEngineProfile* profile_;
  ChannelHub channels_;
  AssetScheme* scheme_;
  QString bridge_script_;
  QThreadPool tasks_;
  std::optional<XdgAutostart> autostart_;
  std::mutex autostart_mutex_;
  uint64_t last_document_ = 0;

  std::map<std::string, ShellWindow*> windows_;                 // GUI thread
  std::vector<std::pair<std::string, std::unique_ptr<TrayIcon>>> trays_;  // GUI thread

  std::mutex mutex_;  // guards the two below
  std::vector<std::shared_ptr<Store>> stores_;  // flushed when the process ends
  std::set<std::string> saved_paths_;           // paths the save dialog returned
};

}  // namespace tessarin::shell
