// A program built on the shell for its tests. argv[1] names the scenario:
//   pages       real pages (tests/shell/pages) check the bridge; native checks of windows, tray
//               and facilities run in setup. Prints "CHECK PASS|FAIL <name>\t<detail>" lines and
//               "DONE", then exits 0.
//   instance    the single-instance facility: prints "READY" once running and, when a later start
//               hands over, "SECOND <args as JSON>\t<cwd>" and exits 0.
//   setup-fail  setup returns an error (the process must abort).
//   exit        writes a store value and asks to exit with code 7 at once (the value must be
//               on disk afterwards).
//   notify      shows the notification titled argv[2] with the body argv[3] from setup, prints
//               "NOTIFIED OK" or "NOTIFIED FAIL\t<error text>" and exits 0.
//   wind-down   prints "READY"; once an end signal has started the exit, prints "WINDING DOWN"
//               and takes a minute to wind down.
//   exit-log    logs into the daily log (under $APPDATA) and asks to exit with code 0; its
//               wind-down logs many lines and then "程序退出", as the program's last line.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "context/app.h"
#include "log/logger.h"
#include "shell/shell.h"
#include "shell/test_support.h"

using namespace tessarin;
namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void check(const std::string& name, bool ok, const std::string& detail = {}) {
  print_line(std::string("CHECK ") + (ok ? "PASS " : "FAIL ") + name + "\t" + detail);
}

std::string read_file(const fs::path& path) {
  QFile file(QString::fromStdString(path.string()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// The test pages, keyed like the real asset table: "/" + the file's path.
class FolderAssets : public AssetProvider {
 public:
  explicit FolderAssets(fs::path folder) {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) files_["/" + entry.path().filename().string()] = read_file(entry.path());
  }
  std::optional<std::string> lookup(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> list() const override {
    std::vector<std::string> keys;
    for (const auto& [key, _] : files_) keys.push_back(key);
    return keys;
  }

 private:
  std::map<std::string, std::string> files_;
};

std::vector<std::string> bridge_scripts() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(SHELL_BRIDGE_DIR))
    if (entry.path().extension() == ".js") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> scripts;
  for (const auto& file : files) scripts.push_back(read_file(file));
  return scripts;
}

RgbaImage test_icon() {
  RgbaImage icon{16, 16, std::vector<uint8_t>(16 * 16 * 4, 0)};
  for (size_t i = 0; i < icon.rgba.size(); i += 4) icon.rgba[i] = icon.rgba[i + 3] = 255;
  return icon;
}

WindowDef window_def(std::string label, std::string page) {
  WindowDef def;
  def.label = std::move(label);
  def.page = std::move(page);
  def.title = "shell test";
  def.width = 640;
  def.height = 480;
  return def;
}

AppContext test_context(bool with_main) {
  AppContext context;
  context.config.product_name = "ShellHarness";
  context.config.version = "0.0.1";
  context.config.identifier = "com.kestrowl.host";
  if (with_main) {
    auto main = window_def("main", "index.html?q=1");
    main.resizable = false;
    context.config.windows.push_back(main);
  }
  static FolderAssets assets(SHELL_PAGES_DIR);
  context.assets = &assets;
  context.global_scripts = bridge_scripts();
  // The grants the program's context gives: three event operations, four window operations and
  // the save dialog, for the program's four window label patterns.
  const std::vector<std::string> labels = {"about", "main", "remote-view-*", "settings"};
  for (const char* op : {"event:listen", "event:unlisten", "event:emit", "window:close", "window:set-fullscreen",
                         "window:set-always-on-top", "window:show", "dialog:save"})
    context.grants.push_back({op, labels});
  return context;
}

// The byte pattern of burst message `i`: sizes cycle through edge cases up to 512 KiB + 3.
constexpr size_t kSizes[] = {0, 1, 3, 4, 5, 1000, 65536, 524288, 524291, 17};
std::vector<uint8_t> burst_message(size_t i) {
  std::vector<uint8_t> bytes(kSizes[i % std::size(kSizes)]);
  for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = uint8_t(i * 7 + j);
  return bytes;
}

// ---- the pages scenario

struct PagesState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Channel>> slots;  // channels kept by name
  std::set<std::string> flags;
  int reload_visits = 0;
  int main_close_requests = 0;
};

PagesState state;

std::shared_ptr<Channel> slot(const std::string& name) {
  std::lock_guard lock(state.mutex);
  auto it = state.slots.find(name);
  return it == state.slots.end() ? nullptr : it->second;
}

Json send_result(const std::shared_ptr<Channel>& channel) {
  if (!channel) return {{"ok", false}, {"error", "no such slot"}};
  const uint8_t byte = 1;
  auto sent = channel->send(std::span(&byte, 1));
  return {{"ok", bool(sent)}, {"error", sent ? "" : sent.error()}};
}

bool pages_command(App& app, CommandCall call) {
  const auto& args = call.args;
  const auto& answer = call.answer;
  const std::string& name = call.name;
  auto text = [&](const char* key) { return args.value(key, std::string()); };

  if (name == "check") {
    check(text("name"), args.value("ok", false), text("detail"));
    answer->resolve(nullptr);
  } else if (name == "echo") {
    answer->resolve(args);
  } else if (name == "raw_length") {
    // How much of the call came as JSON text: long strings must not.
    answer->resolve(call.raw_args.size());
  } else if (name == "fail") {
    answer->reject(text("text"));
  } else if (name == "async_echo") {
    app.spawn([answer, args] { answer->resolve(args); });
  } else if (name == "late_echo") {
    // Answers `value` after `ms`, whatever the page has done meanwhile.
    QTimer::singleShot(args.value("ms", 0), qApp, [answer, value = args.value("value", Json())] { answer->resolve(value); });
  } else if (name == "drop") {
    // Not answered: the answer is released with the call.
  } else if (name == "twice") {
    answer->resolve(1);
    answer->resolve(2);
    answer->reject("a third answer");
  } else if (name == "whoami") {
    answer->resolve(call.window);
  } else if (name == "open_window") {
    // Built from a task thread, as the program's asynchronous commands do.
    app.spawn([&app, answer, label = text("label"), page = text("page")] {
      auto built = app.build_window(window_def(label, page));
      if (!built) return answer->reject(built.error());
      app.listen_window(label, [label](WindowEvent& event) {
        if (event.kind != WindowEventKind::Destroyed || label != "remote-view-1") return;
        auto sent = send_result(slot("closing"));
        check("channel send fails once its window is destroyed", !sent["ok"].get<bool>(), sent.dump());
      });
      answer->resolve(nullptr);
    });
  } else if (name == "answer_save_dialog") {
    // Answers the open save dialog as a user would: picks a new file, or cancels.
    QFileDialog* dialog = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible()) dialog = found;
    if (dialog == nullptr) {
      answer->reject("no save dialog is open");
      return true;
    }
    if (args.value("cancel", false)) {
      dialog->reject();
      answer->resolve(nullptr);
      return true;
    }
    std::string path = (fs::temp_directory_path() / ("shell-save-" + std::to_string(::getpid()) + ".bin")).string();
    // Typed into the file name field, as a user would.
    auto* name_field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (name_field == nullptr) {
      answer->reject("the save dialog has no file name field");
      return true;
    }
    name_field->setText(QString::fromStdString(path));
    static_cast<QDialog*>(dialog)->accept();
    answer->resolve(path);
  } else if (name == "was_chosen") {
    answer->resolve(app.was_chosen_in_save_dialog(text("path")));
  } else if (name == "shown_windows") {
    int shown = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) shown += widget->isWindow() && widget->isVisible();
    answer->resolve(shown);
  } else if (name == "has_window") {
    answer->resolve(app.has_window(text("label")));
  } else if (name == "emit_from_worker") {
    app.spawn([&app, answer, event = text("event"), payload = args.value("payload", Json())] {
      auto emitted = app.emit(event, payload);
      emitted ? answer->resolve(nullptr) : answer->reject(emitted.error());
    });
  } else if (name == "channel_burst") {
    auto channel = app.channel(call.window, args.value("ch", Json()));
    if (!channel) {
      answer->reject("not a channel of this window");
      return true;
    }
    {
      std::lock_guard lock(state.mutex);
      state.slots[text("slot")] = channel;
    }
    auto burst = [channel, answer, count = args.value("count", 0)] {
      for (int i = 0; i < count; ++i) {
        auto bytes = burst_message(size_t(i));
        if (auto sent = channel->send(bytes); !sent) return answer->reject(sent.error());
      }
      answer->resolve(nullptr);
    };
    // From the GUI thread every frame waits for the command to return, so one answer carries
    // them all; from a task thread they race the page's polls.
    if (args.value("sync", false))
      burst();
    else
      app.spawn(burst);
  } else if (name == "channel_flood") {
    // From the GUI thread the page cannot read meanwhile, so the backlog fills up.
    auto channel = app.channel(call.window, args.value("ch", Json()));
    if (!channel) {
      answer->reject("not a channel of this window");
      return true;
    }
    {
      std::lock_guard lock(state.mutex);
      state.slots["flood"] = channel;
    }
    int sent = 0;
    std::string error;
    for (; sent < 200; ++sent) {
      auto bytes = burst_message(7);  // 512 KiB
      if (auto ok = channel->send(bytes); !ok) {
        error = ok.error();
        break;
      }
    }
    answer->resolve({{"sent", sent}, {"error", error}});
  } else if (name == "channel_probe") {
    const Json ch = args.value("ch", Json());
    answer->resolve({{"own", app.channel(call.window, ch) != nullptr},
                     {"other", app.channel("settings", ch) != nullptr},
                     {"bogus", app.channel(call.window, {{"__shellChannel", std::string(32, '0')}}) != nullptr},
                     {"notAChannel", app.channel(call.window, Json("x")) != nullptr}});
  } else if (name == "slot_send") {
    answer->resolve(send_result(slot(text("slot"))));
  } else if (name == "reload_visit") {
    std::lock_guard lock(state.mutex);
    answer->resolve(++state.reload_visits);
  } else if (name == "set_flag") {
    std::lock_guard lock(state.mutex);
    state.flags.insert(text("name"));
    answer->resolve(nullptr);
  } else if (name == "get_flag") {
    std::lock_guard lock(state.mutex);
    answer->resolve(state.flags.contains(text("name")));
  } else if (name == "main_close_requests") {
    std::lock_guard lock(state.mutex);
    answer->resolve(state.main_close_requests);
  } else if (name == "done") {
    print_line("DONE");
    answer->resolve(nullptr);
    app.exit(0);
  } else {
    return false;
  }
  return true;
}

Status pages_setup(App& app) {
  // Windows from the native side.
  check("context window exists", app.has_window("main"));
  auto duplicate = app.build_window(window_def("main", "index.html"));
  check("a second window with the same label is refused", !duplicate, duplicate ? "" : duplicate.error());
  check("unknown window is an error", !app.show_window("nowhere") && !app.is_window_visible("nowhere"));
  app.hide_window("main");
  auto hidden = app.is_window_visible("main");
  app.show_window("main");
  auto shown = app.is_window_visible("main");
  check("hide and show", hidden && !*hidden && shown && *shown);
  check("focus and maximize switch", app.focus_window("main") && app.set_maximizable("main", false));
  app.listen_window("main", [](WindowEvent& event) {
    if (event.kind != WindowEventKind::CloseRequested) return;
    std::lock_guard lock(state.mutex);
    ++state.main_close_requests;
    event.prevent_close = true;
  });

  // Tray, built without a tray host.
  static std::vector<std::string> menu_hits;
  static std::vector<TrayIconEvent> icon_hits;
  TraySpec spec;
  spec.id = "main-tray";
  spec.icon = test_icon();
  spec.tooltip = "远程被控端 · 运行中";
  spec.menu = {{"show", "显示主窗口"}, {"quit", "退出"}};
  spec.on_menu = [](const std::string& id) { menu_hits.push_back(id); };
  spec.on_icon = [](const TrayIconEvent& event) { icon_hits.push_back(event); };
  auto tray = app.create_tray(spec);
  check("tray builds without a tray host", bool(tray), tray ? "" : tray.error());
  check("a second tray with the same id is refused", !app.create_tray(spec));
  TraySpec empty = spec;
  empty.id = "other";
  empty.icon = {};
  check("a tray without an icon image is refused", !app.create_tray(empty));
  check("tray menu item fires", shell::test_support::trigger_tray_menu(app, "quit") && menu_hits == std::vector<std::string>{"quit"});
  check("unknown tray menu item is an error", !shell::test_support::trigger_tray_menu(app, "nope"));
  shell::test_support::trigger_tray_click(app);
  check("tray click reaches the icon handler",
        icon_hits.size() == 1 && icon_hits[0].kind == TrayIconEvent::Kind::Click &&
            icon_hits[0].button == TrayIconEvent::Button::Left && icon_hits[0].state == TrayIconEvent::State::Up);
  app.set_tray_tooltip("main-tray", "远程被控端 · 已暂停");
  auto tooltip = shell::test_support::tray_tooltip(app);
  check("tray tooltip changes", tooltip && *tooltip == "远程被控端 · 已暂停", tooltip.value_or(""));
  check("unknown tray id is an error", !app.set_tray_tooltip("nope", "x"));

  // Facilities.
  auto notified = app.notify("Tessarin", "通知");
  check("notification without a notification host is an error", !notified, notified ? "" : notified.error());
  auto copied = app.clipboard_write_text("剪贴板 text");
  check("clipboard text is written", copied && QGuiApplication::clipboard()->text() == QStringLiteral("剪贴板 text"));
  check("a malformed URL is not opened", !app.open_url("not a url"));
  check("store file names stay inside the data folder", !app.store("../evil.json") && !app.store("a/b.json"));
  check("unchosen path is not a save-dialog path", !app.was_chosen_in_save_dialog("/tmp/x"));

  QTimer::singleShot(std::chrono::seconds(120), [] {
    check("watchdog", false, "the pages did not finish in time");
    std::fflush(stdout);
    std::_Exit(3);
  });
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "pages";
  shell::Builder builder;
  bool with_main = false;

  if (scenario == "pages") {
    with_main = true;
    for (auto facility : {shell::Facility::Store, shell::Facility::Autostart, shell::Facility::Notifications,
                          shell::Facility::Clipboard, shell::Facility::Opener, shell::Facility::Dialogs})
      builder.facility(facility);
    // --js-flags is visible from a page (window.gc), so the check can see the flags arrive.
    builder.command_handler(pages_command).setup(pages_setup).browser_arguments("--disable-http2 --js-flags=--expose-gc --use-fake-device-for-media-stream");
  } else if (scenario == "instance") {
    builder.facility(shell::Facility::SingleInstance)
        .on_second_instance([](App& app, std::vector<std::string> args, std::string cwd) {
          print_line("SECOND " + Json(args).dump() + "\t" + cwd);
          app.exit(0);
        })
        .setup([](App&) -> Status {
          print_line("READY");
          return {};
        });
  } else if (scenario == "setup-fail") {
    builder.setup([](App&) -> Status { return fail("boom"); });
  } else if (scenario == "exit") {
    builder.facility(shell::Facility::Store).setup([](App& app) -> Status {
      auto store = app.store("settings.json");
      if (!store) return fail(store.error());
      (*store)->set("written", "before exit");
      app.exit(7);
      return {};
    });
  } else if (scenario == "wind-down") {
    builder
        .setup([](App&) -> Status {
          print_line("READY");
          return {};
        })
        .on_exit([](App&) {
          print_line("WINDING DOWN");
          std::this_thread::sleep_for(std::chrono::minutes(1));
        });
  } else if (scenario == "exit-log") {
    logger::init();
    builder
        .setup([](App& app) -> Status {
          logger::info("app", "初始化完成，进入待连接状态");
          app.exit(0);
          return {};
        })
        .on_exit([](App&) {
          // A writer far behind when the exit comes: the last line still has to reach the file.
          for (int i = 0; i < 5000; ++i) logger::info("harness", fmt::format("line {}", i));
          logger::info("app", "程序退出");
        });
  } else if (scenario == "notify" && argc > 3) {
    const std::string title = argv[2], body = argv[3];
    builder.facility(shell::Facility::Notifications).setup([title, body](App& app) -> Status {
      auto shown = app.notify(title, body);
      print_line(shown ? "NOTIFIED OK" : "NOTIFIED FAIL\t" + shown.error());
      app.exit(0);
      return {};
    });
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }

  auto app = shell::build(std::move(builder), test_context(with_main), argc, argv);
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    return 1;
  }
  (*app)->run();
}
