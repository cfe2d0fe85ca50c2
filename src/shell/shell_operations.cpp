// The shell's own operations that pages call through window.shell (events, the calling window,
// the save dialog and the generic facility operations). Each one is allowed only where the
// context's grants name it for the calling window's label.
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>
#include <QWindow>
#include <array>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "shell/page_bridge.h"
#include "shell/qt_app.h"
#include "shell/shell_window.h"

namespace tessarin::shell {
namespace {

// The operation names run_operation accepts. A name missing here is rejected as not found before
// any grant is checked, so a new operation needs both an entry here and a branch below.
constexpr std::array<std::string_view, 16> kOperations = {
    "event:listen",           "event:unlisten",       "event:emit",          "event:emit-to",
    "window:close",           "window:set-fullscreen", "window:set-always-on-top", "window:minimize",
    "window:show",            "window:start-dragging", "dialog:save",         "store:get",
    "store:set",              "clipboard:write-text", "clipboard:read-text", "opener:open-url",
};

// Gives the string at `key`, or nothing when the key is absent or holds another type: a number 5
// under "event" counts as missing and is not converted.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Same rule for booleans: the string "true" or the number 1 yields nothing, so callers reject
// instead of guessing.
std::optional<bool> flag_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// For example, ("window:set-fullscreen", "fullscreen") gives "window:set-fullscreen: missing or
// invalid argument `fullscreen`".
std::string missing(std::string_view operation, const char* key) {
  return fmt::format("{}: missing or invalid argument `{}`", operation, key);
}

// "Images (*.png *.jpg)" from {name, extensions: ["png", "jpg"]}.
QStringList name_filters(const Json& filters) {
  QStringList result;
  if (!filters.is_array()) return result;
  for (const auto& filter : filters) {
    if (!filter.is_object()) continue;
    QStringList patterns;
    if (auto exts = filter.find("extensions"); exts != filter.end() && exts->is_array())
      for (const auto& ext : *exts)
        if (ext.is_string()) {
          auto text = QString::fromStdString(ext.get<std::string>());
          // A lone "*" stays a bare wildcard so an all-files entry does not become "*.*"; "png"
          // becomes "*.png".
          patterns << (text == QLatin1String("*") ? text : QStringLiteral("*.") + text);
        }
    // A filter with no usable extensions is dropped. A filter without a name still appears, as "
    // (*.png)" with an empty label.
    if (patterns.isEmpty()) continue;
    QString name = QString::fromStdString(text_arg(filter, "name").value_or(""));
    result << QStringLiteral("%1 (%2)").arg(name, patterns.join(QLatin1Char(' ')));
  }
  return result;
}

}  // namespace

// Checks run in a fixed order: known name, grant for the caller's label, calling window still
// registered, arguments an object. Then it branches by name. Each branch resolves or rejects, or
// hands the answer to save_dialog, which gives it when the dialog finishes.
void QtApp::run_operation(PageBridge& bridge, const std::string& operation, const Json& args,
                          const std::shared_ptr<Answer>& answer) {
  if (std::find(kOperations.begin(), kOperations.end(), operation) == kOperations.end())
    return answer->reject(fmt::format("operation {} not found", operation));
  // The grant is looked up for the calling window's label only. So event:emit-to aimed at another
  // window needs no grant on the target.
  if (!grant_allows(context_, operation, bridge.label()))
    return answer->reject(fmt::format("{} is not allowed in window \"{}\"", operation, bridge.label()));
  // The label is looked up again, not taken from the bridge, so a window no longer in the registry
  // gets a rejection instead of being used.
  ShellWindow* window = find(bridge.label());
  if (window == nullptr) return answer->reject("the calling window is gone");
  if (!args.is_object()) return answer->reject(fmt::format("{}: the arguments must be an object", operation));

  if (operation == "event:listen" || operation == "event:unlisten") {
    auto event = text_arg(args, "event");
    if (!event) return answer->reject(missing(operation, "event"));
    if (operation == "event:listen")
      bridge.listen(QString::fromStdString(*event));
    else
      bridge.unlisten(QString::fromStdString(*event));
    return answer->resolve(nullptr);
  }
  if (operation == "event:emit" || operation == "event:emit-to") {
    auto event = text_arg(args, "event");
    if (!event) return answer->reject(missing(operation, "event"));
    // A missing payload becomes JSON null. Dumping with `replace` turns invalid UTF-8 in strings
    // into replacement characters instead of throwing.
    Json payload = args.value("payload", Json());
    // event:emit leaves the target null. event:emit-to fills it and needs `target` to name an
    // existing window.
    ShellWindow* target = nullptr;
    if (operation == "event:emit-to") {
      auto label = text_arg(args, "target");
      if (!label) return answer->reject(missing(operation, "target"));
      target = find(*label);
      if (target == nullptr) return answer->reject(fmt::format("window \"{}\" not found", *label));
    }
    deliver_event(target, QString::fromStdString(*event),
                  QString::fromStdString(payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
    return answer->resolve(nullptr);
  }
  if (operation == "window:close") {
    // Answer first: a window that closes takes its page, and the answer, with it.
    answer->resolve(nullptr);
    // The close is queued with the window as context object. The resolve above goes out first, and
    // if the window is destroyed before the queue runs, Qt drops the close.
    QTimer::singleShot(0, window, [window] { window->close(); });
    return;
  }
  if (operation == "window:set-fullscreen" || operation == "window:set-always-on-top") {
    // Both operations share one path. Only the argument key and the setter differ.
    const char* key = operation == "window:set-fullscreen" ? "fullscreen" : "alwaysOnTop";
    auto on = flag_arg(args, key);
    if (!on) return answer->reject(missing(operation, key));
    if (operation == "window:set-fullscreen")
      window->set_fullscreen(*on);
    else
      window->set_always_on_top(*on);
    return answer->resolve(nullptr);
  }
  if (operation == "window:minimize") {
    window->showMinimized();
    return answer->resolve(nullptr);
  }
  if (operation == "window:show") {
    // A window hidden in the tray or minimized comes back as it was (full screen stays full
    // screen), in front of the others and with the focus.
    window->show();
    window->focus();
    return answer->resolve(nullptr);
  }
  if (operation == "window:start-dragging") {
    QWindow* handle = window->windowHandle();
    // Fails when there is no native window yet, or when the platform refuses a system move; both
    // cases reject.
    if (handle == nullptr || !handle->startSystemMove()) return answer->reject("the window cannot be dragged now");
    return answer->resolve(nullptr);
  }
  if (operation == "dialog:save") {
    // Only dialog:save and clipboard:read-text check their facility here. Store, clipboard writing
    // and URL opening go through the App members and pass on those members' errors.
    if (auto ok = require(Facility::Dialogs); !ok) return answer->reject(ok.error());
    return save_dialog(*window, args, answer);
  }
  if (operation == "store:get" || operation == "store:set") {
    auto file = text_arg(args, "file");
    auto key = text_arg(args, "key");
    if (!file) return answer->reject(missing(operation, "file"));
    if (!key) return answer->reject(missing(operation, "key"));
    auto opened = store(*file);
    if (!opened) return answer->reject(opened.error());
    // A missing key resolves to null, the same as a stored null. A set without "value" stores
    // null.
    if (operation == "store:get") return answer->resolve((*opened)->get(*key).value_or(Json()));
    (*opened)->set(*key, args.value("value", Json()));
    return answer->resolve(nullptr);
  }
  if (operation == "clipboard:write-text") {
    auto text = text_arg(args, "text");
    if (!text) return answer->reject(missing(operation, "text"));
    auto written = clipboard_write_text(*text);
    return written ? answer->resolve(nullptr) : answer->reject(written.error());
  }
  if (operation == "clipboard:read-text") {
    if (auto ok = require(Facility::Clipboard); !ok) return answer->reject(ok.error());
    // Reads the clipboard directly through Qt instead of through clipboard_read_text.
    return answer->resolve(QGuiApplication::clipboard()->text().toStdString());
  }
  if (operation == "opener:open-url") {
    auto url = text_arg(args, "url");
    if (!url) return answer->reject(missing(operation, "url"));
    auto opened = open_url(*url);
    return opened ? answer->resolve(nullptr) : answer->reject(opened.error());
  }
  // Reached only by a name that is in kOperations but has no branch above. With the current list,
  // every entry has a branch.
  answer->reject(fmt::format("operation {} not found", operation));
}

// open() shows the dialog window-modal and returns at once, so the answer is given later, from the
// finished handler. WA_DeleteOnClose frees the dialog after it closes.
void QtApp::save_dialog(ShellWindow& window, const Json& args, const std::shared_ptr<Answer>& answer) {
  auto title = text_arg(args, "title").value_or("");
  auto* dialog = new QFileDialog(&window, QString::fromStdString(title));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  if (auto filters = name_filters(args.value("filters", Json())); !filters.isEmpty()) dialog->setNameFilters(filters);
  // An existing directory becomes the starting folder. Any other path, including one that does not
  // exist, is preselected as the file name. A filesystem error counts as "not a directory".
  if (auto start = text_arg(args, "defaultPath"); start && !start->empty()) {
    std::error_code ec;
    if (std::filesystem::is_directory(*start, ec))
      dialog->setDirectory(QString::fromStdString(*start));
    else
      dialog->selectFile(QString::fromStdString(*start));
  }
  // selectedFiles is read inside the finished handler, before the close deletes the dialog.
  // Cancel, or no file chosen, resolves null instead of rejecting.
  connect(dialog, &QFileDialog::finished, this, [this, dialog, answer](int result) {
    const QStringList files = dialog->selectedFiles();
    if (result != QDialog::Accepted || files.isEmpty()) return answer->resolve(nullptr);
    std::string path = files.first().toStdString();
    // The path is recorded before the answer goes out, so anything the page does right after
    // receiving it already finds the path remembered.
    remember_save_dialog_choice(path);
    answer->resolve(path);
  });
  dialog->open();
}

}  // namespace tessarin::shell
