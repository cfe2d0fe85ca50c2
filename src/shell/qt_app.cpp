/*
 * Application object of the shell: it owns the windows by label, the tray icons, the channel hub,
 * the asset scheme and a task pool. dispatch() routes every page call to a command, an operation
 * or a channel registration, with a PageAnswer as the way back. Public methods that worker threads
 * call move onto the GUI thread through run_on_main or post_to_main before touching windows or
 * trays. run() installs the exit hooks, posts on_ready to build the configured windows, runs the
 * event loop and ends through end_process, which flushes stores and logs and never returns.
 */
#include "shell/qt_app.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWebEngineProfile>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "log/crash.h"
#include "log/logger.h"
#include "platform/desktop/json_file_store.h"
#include "platform/files/paths.h"
#include "platform/text_clipboard.h"
#include "shell/asset_scheme.h"
#include "shell/bulk_args.h"
#include "shell/desktop_notification.h"
#include "shell/main_thread.h"
#include "shell/page_answer.h"
#include "shell/page_bridge.h"
#include "shell/shell_page.h"
#include "shell/shell_window.h"
#include "shell/single_instance.h"
#include "shell/tray_icon.h"

namespace tessarin::shell {
namespace {

const char* facility_name(Facility facility) {
  switch (facility) {
    case Facility::SingleInstance: return "single instance";
    case Facility::Store: return "store";
    case Facility::Autostart: return "autostart";
    case Facility::Notifications: return "notification";
    case Facility::Clipboard: return "clipboard";
    case Facility::Opener: return "opener";
    case Facility::Dialogs: return "dialog";
  }
  // Reached only by a value that matches no enumerator, since the switch has no default.
  return "unknown";
}

// The replace handler swaps invalid UTF-8 in strings for a replacement character instead of
// throwing.
QString json_text(const Json& value) {
  return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Qt's web channel client followed by the context's scripts, all inside one function that runs
// only in the top frame of our own pages, so no other document ever sees the bridge.
QString compose_bridge_script(const std::vector<std::string>& global_scripts) {
  QFile client(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  // Without the client script no page could reach the bridge, so its absence ends the program.
  if (!client.open(QIODevice::ReadOnly)) fatal("the web channel client script is missing");
  // The guard returns before anything is defined outside our scheme or in any subframe, even a
  // subframe of our own page.
  QString script = QStringLiteral("(function () {\nif (location.protocol !== '%1:' || window.top !== window) return;\n")
                       .arg(QLatin1String(kScheme));
  script += QString::fromUtf8(client.readAll());
  // Each script sits after a semicolon on its own line, so a script that lacks a final semicolon
  // does not run into the next.
  for (const auto& global : global_scripts) script += QStringLiteral("\n;\n") + QString::fromStdString(global);
  script += QStringLiteral("\n})();\n");
  return script;
}

// The write end of the pipe the signal handler wakes the main loop through.
int exit_signal_fd = -1;
// The signals routed through the pipe; each one's number is the byte written.
constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Only what is safe in a signal handler: one byte into a non-blocking pipe.
void on_exit_signal(int signal_number) {
  // write() may change errno, and the interrupted code may be about to read it.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal_number);
  (void)!::write(exit_signal_fd, &byte, 1);
  errno = saved;
}

// Qt ends the process itself in a few cases (the X server going away is the common one), with a
// warning and exit(); the last such warning is kept so that the end can be logged with its cause.
// Never destroyed: other threads may still report while exit() runs.
std::mutex& qt_message_mutex = *new std::mutex;
std::string& last_qt_warning = *new std::string;
QtMessageHandler earlier_qt_handler = nullptr;
std::atomic<bool> ending_normally{false};  // end_process leaves through _Exit, past the hook

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  // Debug and info messages are not kept, so the recorded cause is the last warning, critical or
  // fatal message.
  if (type != QtDebugMsg && type != QtInfoMsg) {
    std::lock_guard lock(qt_message_mutex);
    last_qt_warning = message.toStdString();
  }
  // Messages still reach the earlier handler unchanged; without one they go to stderr.
  if (earlier_qt_handler != nullptr) earlier_qt_handler(type, context, message);
  else std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// Registered with atexit in run(); it fires when something calls exit() outside end_process, logs
// the last Qt warning as the cause and gives the logger up to two seconds to write it.
void on_unexpected_exit() {
  if (ending_normally) return;
  std::string cause;
  {
    std::lock_guard lock(qt_message_mutex);
    cause = last_qt_warning.empty() ? "原因不明" : last_qt_warning;
  }
  logger::error("app", fmt::format("程序意外退出：{}", cause));
  logger::flush(std::chrono::seconds(2));
}

}  // namespace

QtApp::QtApp(std::shared_ptr<Builder::Parts> parts, AppContext context, std::unique_ptr<SingleInstance> instance)
    : parts_(std::move(parts)),
      context_(std::move(context)),
      instance_(std::move(instance)),
      profile_(QWebEngineProfile::defaultProfile()),
      scheme_(new AssetScheme(context_.assets, &channels_, this)),
      bridge_script_(compose_bridge_script(context_.global_scripts)) {
  // The scheme handler gets the channel hub, so channel polls that arrive over the scheme reach
  // it.
  profile_->installUrlSchemeHandler(kScheme, scheme_);
  tasks_.setObjectName(QStringLiteral("task-runtime"));
  // Tasks may wait (on the GUI thread, on a capture ending), so the pool is wider than the CPU.
  tasks_.setMaxThreadCount(std::max(16, 2 * QThread::idealThreadCount()));
  // The autostart object exists only when its facility is registered; each autostart method checks
  // require first, so none of them reaches an empty optional.
  if (require(Facility::Autostart)) autostart_.emplace();
  if (context_.default_icon) {
    const auto& icon = *context_.default_icon;
    // The icon is taken only when the buffer holds exactly width*height*4 bytes and the width is
    // positive; a 16x16 icon needs 1024 bytes.
    if (icon.rgba.size() == size_t(icon.width) * icon.height * 4 && icon.width > 0) {
      QImage image(icon.rgba.data(), int(icon.width), int(icon.height), int(icon.width) * 4, QImage::Format_RGBA8888);
      // A QImage made over existing pixels does not own them, so copy() makes the pixmap
      // independent of the icon's buffer.
      QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
    }
  }
}

QtApp::~QtApp() = default;

Status QtApp::start() {
  // Without a single-instance object there is nothing to listen for, and start succeeds.
  if (!instance_) return {};
  return instance_->listen([this](std::vector<std::string> args, std::string cwd) {
    if (parts_->on_second_instance) parts_->on_second_instance(*this, std::move(args), std::move(cwd));
  });
}

void QtApp::run() {
  // Hooks go in before the loop starts; on_ready waits for the loop through a zero timer, and the
  // loop's exit code goes to end_process, which never returns.
  earlier_qt_handler = qInstallMessageHandler(on_qt_message);
  std::atexit(on_unexpected_exit);
  watch_exit_signals();
  QTimer::singleShot(0, this, &QtApp::on_ready);
  end_process(QApplication::exec());
}

void QtApp::watch_exit_signals() {
  int fds[2];
  // The non-blocking ends keep the handler's write from stalling and let the drain loop stop when
  // the pipe is empty; close-on-exec keeps both ends out of child programs.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    logger::warn("app", fmt::format("无法监听退出信号：{}", std::strerror(errno)));
    // Without the pipe the signals keep their default action.
    return;
  }
  exit_signal_fd = fds[1];
  auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this, notifier, read_fd = fds[0]] {
    unsigned char byte = 0;
    int received = 0;
    while (::read(read_fd, &byte, 1) == 1) received = byte;
    if (received == 0) return;
    notifier->setEnabled(false);
    // A second signal while the program winds down ends it at once, as it would have before.
    for (int number : kExitSignals) ::signal(number, SIG_DFL);
    // sigabbrev_np gives the name without its prefix (TERM for SIGTERM), hence the SIG written in
    // front of it.
    const char* name = sigabbrev_np(received);
    logger::info("app", fmt::format("收到信号 SIG{}，按托盘“退出”的流程结束程序", name ? name : "?"));
    // Inside this member lambda, the unqualified call resolves to QtApp::exit, which only queues
    // the loop's end, so the program still leaves through end_process with its stores flushed.
    exit(0);
  });
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls that the signal interrupts resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (int number : kExitSignals) ::sigaction(number, &action, nullptr);
}

void QtApp::on_ready() {
  // The configured windows are built in order and any failure is fatal; the setup hook runs only
  // once they all exist.
  for (const auto& def : context_.config.windows)
    if (auto built = create_window(def); !built) fatal("Failed to setup app: " + built.error());
  if (parts_->setup)
    if (auto ready = parts_->setup(*this); !ready)
      fatal("Failed to setup app: error encountered during setup hook: " + ready.error());
}

void QtApp::end_process(int code) {
  // The flag is set first, so the atexit hook stays silent even if the on_exit hook calls exit().
  ending_normally = true;
  if (parts_->on_exit) parts_->on_exit(*this);
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    // The stores are copied under the lock and flushed outside it, so a slow flush never holds
    // mutex_ against store() on other threads.
    stores = stores_;
  }
  for (auto& store : stores) store->flush();
  JsonFileStore::flush_all();  // stores opened past the application handle too
  logger::flush(std::chrono::seconds(2));
  std::fflush(nullptr);
  // _Exit skips static destructors and atexit handlers; everything that must reach disk is flushed
  // above.
  std::_Exit(code);
}

void QtApp::exit(int code) {
  // Queued even on the GUI thread, so the caller returns before the loop ends.
  post_to_main([code] { QCoreApplication::exit(code); });
}

Status QtApp::require(Facility facility) const {
  for (Facility registered : parts_->facilities)
    if (registered == facility) return {};
  return fail(fmt::format("the {} facility is not registered", facility_name(facility)));
}

// ---- windows

ShellWindow* QtApp::find(const std::string& label) const {
  // windows_ has no lock; the callers in this class reach it through run_on_main.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

template <class F>
auto QtApp::with_window(const std::string& label, F action) {
  // The "not found" failure takes the action's own return type, so Status and Result<bool> actions
  // both work; capturing by reference is fine because run_on_main either runs inline or waits.
  return run_on_main([&]() -> decltype(action(std::declval<ShellWindow&>())) {
    ShellWindow* window = find(label);
    if (window == nullptr) return fail(fmt::format("window \"{}\" not found", label));
    return action(*window);
  });
}

Status QtApp::create_window(const WindowDef& def) {
  if (def.label.empty()) return fail("a window needs a label");
  if (windows_.contains(def.label)) return fail(fmt::format("a window labelled \"{}\" already exists", def.label));
  if (!(def.width > 0 && def.height > 0)) return fail(fmt::format("window \"{}\" has no size", def.label));
  // The window is kept by raw pointer; window_closed removes it and hands it to deleteLater.
  auto* window = new ShellWindow(*this, def);
  windows_.emplace(def.label, window);
  // A window that is not visible is still created and listed under its label.
  if (def.visible) {
    window->show();
    window->focus();
  }
  return {};
}

void QtApp::window_closed(ShellWindow& window) {
  // It leaves the map first so no lookup finds it, its document is retired so channels and answers
  // end, and Destroyed listeners run while the object still exists, before deleteLater frees it.
  windows_.erase(window.label());
  document_gone(window.bridge().document());
  window.hide();
  window.deleteLater();
  window.notify(WindowEventKind::Destroyed);
}

bool QtApp::has_window(const std::string& label) {
  return run_on_main([&] { return find(label) != nullptr; });
}

Status QtApp::build_window(const WindowDef& def) {
  return run_on_main([&] { return create_window(def); });
}

Status QtApp::show_window(const std::string& label) {
  return with_window(label, [](ShellWindow& w) -> Status {
    w.show();
    return {};
  });
}

Status QtApp::hide_window(const std::string& label) {
  return with_window(label, [](ShellWindow& w) -> Status {
    w.hide();
    return {};
  });
}

Status QtApp::focus_window(const std::string& label) {
  return with_window(label, [](ShellWindow& w) -> Status {
    w.focus();
    return {};
  });
}

Result<bool> QtApp::is_window_visible(const std::string& label) {
  return with_window(label, [](ShellWindow& w) -> Result<bool> { return w.isVisible(); });
}

Status QtApp::set_maximizable(const std::string& label, bool enabled) {
  return with_window(label, [enabled](ShellWindow& w) -> Status {
    w.set_maximizable(enabled);
    return {};
  });
}

Status QtApp::listen_window(const std::string& label, WindowListener listener) {
  return with_window(label, [&](ShellWindow& w) -> Status {
    // The listener is moved from the caller's parameter, which is still alive because with_window
    // waits for the GUI thread.
    w.add_listener(std::move(listener));
    return {};
  });
}

// ---- events and channels

Status QtApp::emit(const std::string& event, const Json& payload) {
  // Name and payload become QStrings before the hop, so the queued lambda owns its data; emit
  // reports success whether or not any page listens.
  auto deliver = [this, name = QString::fromStdString(event), text = json_text(payload)] {
    deliver_event(nullptr, name, text);
  };
  if (on_main_thread())
    deliver();
  else
    post_to_main(std::move(deliver));
  return {};
}

void QtApp::deliver_event(ShellWindow* only, const QString& event, const QString& payload) {
  // A null target broadcasts to every window; each bridge then passes on only the events its
  // document listens to.
  for (auto& [label, window] : windows_)
    if (only == nullptr || only == window) window->bridge().deliver_event(event, payload);
}

// An argument counts as a channel only when it is an object holding a string __shellChannel. The
// token is matched against the named window's current document, so a token from an earlier
// document or from another window yields null.
std::shared_ptr<Channel> QtApp::channel(const std::string& window, const Json& arg) {
  if (!arg.is_object()) return nullptr;
  auto token = arg.find("__shellChannel");
  if (token == arg.end() || !token->is_string()) return nullptr;
  return run_on_main([&]() -> std::shared_ptr<Channel> {
    ShellWindow* owner = find(window);
    // Document 0 means the window's page has made no call yet.
    if (owner == nullptr || owner->bridge().document() == 0) return nullptr;
    return channels_.find(token->get<std::string>(), owner->bridge().document());
  });
}

void QtApp::deliver_answer(uint64_t bridge, uint64_t document, int call, bool ok, const QString& payload) {
  // If no window has this bridge id any longer (its window closed), the answer is dropped.
  for (auto& [label, window] : windows_)
    if (window->bridge().id() == bridge) return window->bridge().deliver_answer(document, call, ok, payload);
}

void QtApp::dispatch(PageBridge& bridge, int call, const std::string& kind, const std::string& name,
                     std::string args_text, std::vector<std::string> bulk) {
  // The answer exists before any check, so each early return rejects through it, and an answer a
  // command drops rejects from its destructor.
  auto answer = std::make_shared<PageAnswer>(this, bridge.id(), bridge.document(), call);
  // Parsing without exceptions: bad JSON comes back as a discarded value instead of throwing.
  Json args = Json::parse(args_text, nullptr, false);
  if (args.is_discarded()) return answer->reject("the call's arguments are not JSON");
  // With long strings beside it, the text is not the arguments any more: readers of the raw text
  // then get the rebuilt arguments' own (ArgReader::raw_args).
  if (!bulk.empty()) args_text.clear();
  if (auto restored = restore_bulk(args, std::move(bulk)); !restored)
    return answer->reject("invalid arguments: " + restored.error());
  if (kind == "invoke") {
    // The handler returns false for a name it does not know; the call carries its own reference to
    // the answer.
    bool handled = parts_->command_handler &&
                   parts_->command_handler(*this, CommandCall{name, std::move(args), std::move(args_text), bridge.label(), answer});
    if (!handled) answer->reject(fmt::format("command {} not found", name));
  } else if (kind == "op") {
    run_operation(bridge, name, args, answer);
  } else if (kind == "channel") {
    auto token = args.find("token");
    if (token == args.end() || !token->is_string()) return answer->reject("a channel needs a token");
    // The token is registered under the caller's current document, so the channel ends with that
    // document.
    auto added = channels_.add(token->get<std::string>(), bridge.document());
    if (added)
      answer->resolve(nullptr);
    else
      answer->reject(added.error());
  } else {
    answer->reject("unknown kind of call: " + kind);
  }
}

// ---- tray

TrayIcon* QtApp::tray(const std::string& id) {
  // An empty id matches the first tray icon; set_tray_tooltip rules the empty id out before
  // calling this.
  for (auto& [tray_id, icon] : trays_)
    if (id.empty() || id == tray_id) return icon.get();
  return nullptr;
}

Status QtApp::create_tray(TraySpec spec) {
  return run_on_main([&]() -> Status {
    for (auto& [id, icon] : trays_)
      if (id == spec.id) return fail(fmt::format("a tray icon \"{}\" already exists", spec.id));
    // The id is copied out before the spec is moved into the icon.
    std::string id = spec.id;
    auto icon = TrayIcon::create(std::move(spec));
    if (!icon) return fail(icon.error());
    trays_.emplace_back(std::move(id), std::move(*icon));
    return {};
  });
}

Status QtApp::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  return run_on_main([&]() -> Status {
    TrayIcon* icon = id.empty() ? nullptr : tray(id);
    if (icon == nullptr) return fail(fmt::format("tray icon \"{}\" not found", id));
    icon->set_tooltip(tooltip);
    return {};
  });
}

// ---- facilities

Status QtApp::notify(const std::string& title, const std::string& body) {
  // Runs on the calling thread and blocks it until the service answers or the notification's
  // timeout passes.
  if (auto ok = require(Facility::Notifications); !ok) return ok;
  // The notification service of the desktop, over the session bus; no tray is involved.
  return show_desktop_notification({.app_name = context_.config.product_name,
                                    .desktop_entry = context_.config.identifier,
                                    .title = title,
                                    .body = body});
}

// The program's clipboard is the X11 selection served from its own thread, so reads and writes
// never wait for this event loop and our own text is answered without a round trip.
Status QtApp::clipboard_write_text(const std::string& text) {
  if (auto ok = require(Facility::Clipboard); !ok) return ok;
  return platform::system_clipboard().write_text(text);
}

Result<std::string> QtApp::clipboard_read_text() {
  if (auto ok = require(Facility::Clipboard); !ok) return fail(ok.error());
  return platform::system_clipboard().read_text();
}

Status QtApp::open_url(const std::string& url) {
  if (auto ok = require(Facility::Opener); !ok) return ok;
  QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  // Strict parsing, plus the scheme check, rejects text such as docs/readme that has no scheme.
  if (!target.isValid() || target.scheme().isEmpty()) return fail("not a URL: " + url);
  return run_on_main([&]() -> Status {
    // Opening happens on the GUI thread; the caller waits for the result.
    if (!QDesktopServices::openUrl(target)) return fail("no program could open " + url);
    return {};
  });
}

Result<bool> QtApp::autostart_is_enabled() {
  if (auto ok = require(Facility::Autostart); !ok) return fail(ok.error());
  // The mutex serializes autostart calls made from different threads.
  std::lock_guard lock(autostart_mutex_);
  return autostart_->is_enabled();
}

Status QtApp::autostart_enable() {
  if (auto ok = require(Facility::Autostart); !ok) return ok;
  std::lock_guard lock(autostart_mutex_);
  return autostart_->enable();
}

Status QtApp::autostart_disable() {
  if (auto ok = require(Facility::Autostart); !ok) return ok;
  std::lock_guard lock(autostart_mutex_);
  return autostart_->disable();
}

Result<std::shared_ptr<Store>> QtApp::store(const std::string& file) {
  if (auto ok = require(Facility::Store); !ok) return fail(ok.error());
  // Only a plain file name inside the application's folder.
  if (file.empty() || file == "." || file == ".." || file.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return fail("invalid store file name: " + file);
  auto opened = JsonFileStore::open_shared(paths::app_data_dir() / file);
  if (opened) {
    std::lock_guard lock(mutex_);
    // Each shared store is listed once, so end_process flushes it once.
    if (std::find(stores_.begin(), stores_.end(), *opened) == stores_.end()) stores_.push_back(*opened);
  }
  return opened;
}

void QtApp::remember_save_dialog_choice(const std::string& path) {
  std::lock_guard lock(mutex_);
  saved_paths_.insert(path);
}

bool QtApp::was_chosen_in_save_dialog(const std::string& path) {
  std::lock_guard lock(mutex_);
  return saved_paths_.contains(path);
}

// Runs on the task pool, which has at least 16 threads, never on the GUI thread.
void QtApp::spawn(std::function<void()> task) { tasks_.start(std::move(task)); }

}  // namespace tessarin::shell
