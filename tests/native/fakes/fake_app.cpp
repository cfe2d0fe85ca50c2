/*
 * Implements the fake application handle and its fake channel. Each App operation first checks,
 * under mutex_, whether the test has set a failure for it, then records the call or changes its
 * in-memory window, tray or clipboard state. Window calls share window_op, which looks up the
 * window and applies a change under the lock. Listeners, spawned tasks, the real clipboard,
 * autostart and the store are called with mutex_ released, so they can call back into the fake
 * without locking it twice. Stores opened through store() are remembered and flushed when the fake
 * is destroyed.
 */
#include "fakes/fake_app.h"

#include <algorithm>

#include "platform/desktop/json_file_store.h"

namespace tessarin::testing {
namespace fs = std::filesystem;

AppContext context_with_icon() {
  AppContext context;
  // Two by two pixels at 4 bytes each is 16 bytes, all 0xff, so the icon is opaque white.
  context.default_icon = RgbaImage{2, 2, std::vector<uint8_t>(16, 0xff)};
  return context;
}

Status FakeChannel::send(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // A closed channel rejects the send and does not record the frame.
  if (closed_) return tessarin::fail("channel closed");
  frames_.emplace_back(bytes.begin(), bytes.end());
  // The frame is recorded whether or not the channel holds, but only held sends count toward the
  // backlog.
  if (hold_) ++backlog_;
  return {};
}

size_t FakeChannel::backlog() const {
  std::lock_guard lock(mutex_);
  return backlog_;
}

void FakeChannel::hold(bool on) {
  std::lock_guard lock(mutex_);
  hold_ = on;
}

size_t FakeChannel::take_all() {
  std::lock_guard lock(mutex_);
  // Hands back the held count and resets it to zero in one step.
  return std::exchange(backlog_, 0);
}

bool FakeChannel::is_open() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

void FakeChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::vector<std::vector<uint8_t>> FakeChannel::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// The members are declared in this order, so root_ exists before the folders are built from it,
// and autostart_ sees config_dir_ and program_path_ already set.
FakeApp::FakeApp(AppContext context)
    : data_dir_(root_ / "data"),
      config_dir_(root_ / "config"),
      program_path_(root_ / "bin" / "tessarin"),
      autostart_(config_dir_, program_path_),
      context_(std::move(context)) {}

FakeApp::~FakeApp() {
  // Pending saves would otherwise recreate the data folder after it is removed.
  std::vector<std::shared_ptr<Store>> opened;
  {
    std::lock_guard lock(mutex_);
    // The list is copied so each flush runs without mutex_ held.
    opened = opened_stores_;
  }
  for (const auto& store : opened) store->flush();
}

void FakeApp::fail(Op op, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(error);
}

void FakeApp::clear_failure(Op op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

std::optional<std::string> FakeApp::failure(Op op) const {
  // Answers a copy of the configured text, and nothing when the operation is not set to fail.
  const auto found = failures_.find(op);
  if (found == failures_.end()) return std::nullopt;
  return found->second;
}

void FakeApp::queue_spawned_tasks(bool queue) {
  std::lock_guard lock(mutex_);
  queue_tasks_ = queue;
}

// Takes one task at a time under the lock and runs it unlocked, so a task may spawn more, and
// those run in this same loop.
size_t FakeApp::run_spawned_tasks() {
  size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      // The front is removed from the vector to keep the tasks in first-in, first-out order.
      tasks_.erase(tasks_.begin());
    }
    task();
    ++ran;
  }
}

void FakeApp::choose_in_save_dialog(const std::string& path) {
  std::lock_guard lock(mutex_);
  save_dialog_paths_.insert(path);
}

std::shared_ptr<FakeChannel> FakeApp::add_channel(const std::string& window, const Json& arg) {
  auto channel = std::make_shared<FakeChannel>();
  std::lock_guard lock(mutex_);
  channel_keys_.emplace_back(window, arg);
  channels_.push_back(channel);
  return channel;
}

WindowEvent FakeApp::fire_window_event(const std::string& label, WindowEventKind kind) {
  std::vector<WindowListener> listeners;
  {
    std::lock_guard lock(mutex_);
    // The listeners are copied and run after the lock is released, so a listener can call other
    // methods of the fake. An unknown label runs no listeners but still returns the event.
    if (const auto found = windows_.find(label); found != windows_.end()) listeners = found->second.listeners;
  }
  WindowEvent event{.kind = kind};
  // Every listener gets the same event by reference, so later listeners and the caller see what
  // earlier ones changed.
  for (const auto& listener : listeners) listener(event);
  if (kind == WindowEventKind::Destroyed) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  return event;
}

std::vector<EmittedEvent> FakeApp::events() const { return events_->events(); }

std::vector<EmittedEvent> FakeApp::events_named(const std::string& name) const { return events_->events_named(name); }

std::vector<std::string> FakeApp::event_names() const { return events_->event_names(); }

std::vector<Notification> FakeApp::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> FakeApp::clipboard_writes() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<std::string> FakeApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<std::string> FakeApp::tray_tooltips(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = tooltips_.find(id);
  return found == tooltips_.end() ? std::vector<std::string>() : found->second;
}

std::optional<TraySpec> FakeApp::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto found = trays_.find(id);
  if (found == trays_.end()) return std::nullopt;
  return found->second;
}

std::optional<FakeWindow> FakeApp::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::optional<int> FakeApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

const AppContext& FakeApp::context() const { return context_; }

Status FakeApp::emit(const std::string& event, const Json& payload) {
  {
    std::lock_guard lock(mutex_);
    if (auto error = failure(Op::Emit)) return tessarin::fail(*error);
  }
  // The event goes to the sink outside mutex_.
  return events_->emit(event, payload);
}

bool FakeApp::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Status FakeApp::build_window(const WindowDef& def) {
  std::lock_guard lock(mutex_);
  if (auto error = failure(Op::BuildWindow)) return tessarin::fail(*error);
  // A second window with the same label is rejected, and the first one is left unchanged.
  if (windows_.contains(def.label)) return tessarin::fail("a window with label `" + def.label + "` already exists");
  // Visibility and maximizable start from the definition, and a new window is not focused.
  windows_[def.label] = FakeWindow{.def = def, .visible = def.visible, .maximizable = def.maximizable};
  return {};
}

Status FakeApp::window_op(Op op, const std::string& label, const std::function<void(FakeWindow&)>& change) {
  std::lock_guard lock(mutex_);
  // The configured failure is checked before the lookup, so it wins even for an unknown label.
  if (auto error = failure(op)) return tessarin::fail(*error);
  const auto found = windows_.find(label);
  if (found == windows_.end()) return tessarin::fail("window not found: " + label);
  // The change runs with mutex_ held, so it must not call back into the fake.
  change(found->second);
  return {};
}

Status FakeApp::show_window(const std::string& label) {
  return window_op(Op::ShowWindow, label, [](FakeWindow& w) { w.visible = true; });
}

Status FakeApp::hide_window(const std::string& label) {
  // The comma operator applies both assignments, so a hidden window also loses focus.
  return window_op(Op::HideWindow, label, [](FakeWindow& w) { w.visible = false, w.focused = false; });
}

Status FakeApp::focus_window(const std::string& label) {
  const Status status = window_op(Op::FocusWindow, label, [](FakeWindow& w) { w.focused = true; });
  // Only after a successful focus, every other window loses focus, leaving at most one focused
  // window.
  if (status) {
    std::lock_guard lock(mutex_);
    for (auto& [other, w] : windows_) {
      if (other != label) w.focused = false;
    }
  }
  return status;
}

Result<bool> FakeApp::is_window_visible(const std::string& label) {
  bool visible = false;
  // Reads through window_op so that a configured failure and an unknown label both come back as
  // errors.
  const Status status = window_op(Op::IsWindowVisible, label, [&](FakeWindow& w) { visible = w.visible; });
  if (!status) return tessarin::fail(status.error());
  return visible;
}

Status FakeApp::set_maximizable(const std::string& label, bool enabled) {
  return window_op(Op::SetMaximizable, label, [&](FakeWindow& w) { w.maximizable = enabled; });
}

Status FakeApp::listen_window(const std::string& label, WindowListener listener) {
  return window_op(Op::ListenWindow, label, [&](FakeWindow& w) { w.listeners.push_back(std::move(listener)); });
}

Status FakeApp::create_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  if (auto error = failure(Op::CreateTray)) return tessarin::fail(*error);
  trays_[spec.id] = std::move(spec);
  return {};
}

Status FakeApp::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  if (auto error = failure(Op::SetTrayTooltip)) return tessarin::fail(*error);
  const auto found = trays_.find(id);
  // An unknown tray fails and its tooltip is not added to the history.
  if (found == trays_.end()) return tessarin::fail("tray not found: " + id);
  found->second.tooltip = tooltip;
  // Each tooltip set is also appended to the per-id history that tray_tooltips() returns.
  tooltips_[id].push_back(tooltip);
  return {};
}

Status FakeApp::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
  if (auto error = failure(Op::Notify)) return tessarin::fail(*error);
  notifications_.push_back({title, body});
  return {};
}

Status FakeApp::clipboard_write_text(const std::string& text) {
  platform::TextClipboard* real = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto error = failure(Op::ClipboardWrite)) return tessarin::fail(*error);
    // The write is recorded even when a real clipboard is in use.
    clipboard_.push_back(text);
    if (!real_clipboard_) {
      clipboard_text_ = text;
      return {};
    }
    real = real_clipboard_;
  }
  // The real clipboard is called outside the lock.
  return real->write_text(text);
}

Result<std::string> FakeApp::clipboard_read_text() {
  platform::TextClipboard* real = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto error = failure(Op::ClipboardRead)) return tessarin::fail(*error);
    if (!real_clipboard_) {
      // A clipboard set to nothing makes reads fail with a fixed message instead of returning an
      // empty text.
      if (!clipboard_text_) return tessarin::fail("剪贴板中没有文本");
      return *clipboard_text_;
    }
    real = real_clipboard_;
  }
  return real->read_text();
}

void FakeApp::set_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_text_ = std::move(text);
}

void FakeApp::use_clipboard(platform::TextClipboard* clipboard) {
  std::lock_guard lock(mutex_);
  real_clipboard_ = clipboard;
}

Status FakeApp::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (auto error = failure(Op::OpenUrl)) return tessarin::fail(*error);
  urls_.push_back(url);
  return {};
}

Result<bool> FakeApp::autostart_is_enabled() {
  {
    std::lock_guard lock(mutex_);
    if (auto error = failure(Op::AutostartQuery)) return tessarin::fail(*error);
  }
  // After the failure check, the call goes to the real autostart entry in the fake's config
  // folder.
  return autostart_.is_enabled();
}

Status FakeApp::autostart_enable() {
  {
    std::lock_guard lock(mutex_);
    if (auto error = failure(Op::AutostartEnable)) return tessarin::fail(*error);
  }
  return autostart_.enable();
}

Status FakeApp::autostart_disable() {
  {
    std::lock_guard lock(mutex_);
    if (auto error = failure(Op::AutostartDisable)) return tessarin::fail(*error);
  }
  return autostart_.disable();
}

Result<std::shared_ptr<Store>> FakeApp::store(const std::string& file) {
  {
    std::lock_guard lock(mutex_);
    if (auto error = failure(Op::Store)) return tessarin::fail(*error);
  }
  // The store file lives in the fake's own data folder.
  auto opened = JsonFileStore::open_shared(data_dir_ / file);
  if (opened) {
    std::lock_guard lock(mutex_);
    // The same shared pointer is recorded only once, however often the file is opened.
    if (std::find(opened_stores_.begin(), opened_stores_.end(), *opened) == opened_stores_.end()) {
      opened_stores_.push_back(*opened);
    }
  }
  return opened;
}

bool FakeApp::was_chosen_in_save_dialog(const std::string& path) {
  std::lock_guard lock(mutex_);
  return save_dialog_paths_.contains(path);
}

std::shared_ptr<Channel> FakeApp::channel(const std::string& window, const Json& arg) {
  std::lock_guard lock(mutex_);
  // A linear search in registration order, so the first channel whose window and argument match
  // wins; no match gives null.
  for (size_t i = 0; i < channel_keys_.size(); ++i) {
    if (channel_keys_[i].first == window && channel_keys_[i].second == arg) return channels_[i];
  }
  return nullptr;
}

void FakeApp::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // When queuing is off, the task runs at once on the calling thread after the lock is released.
    if (queue_tasks_) {
      tasks_.push_back(std::move(task));
      return;
    }
  }
  task();
}

void FakeApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // Only records the code; the process keeps running.
  exit_code_ = code;
}

}  // namespace tessarin::testing
