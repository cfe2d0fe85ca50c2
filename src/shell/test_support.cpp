/*
 * Drives the Qt shell from tests along the same paths a user's input takes. Most entry points
 * first make sure the App is the Qt shell through a dynamic_cast to QtApp, and fail with a text
 * otherwise. The tray functions go through with_tray, which looks up the icon on the main thread
 * and hands it to an action. The dialog and graphics queries search the top-level widgets on the
 * main thread. choose_in_save_dialog alone runs on the caller's thread and only records a choice
 * with the shell.
 */
#include "shell/test_support.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "shell/main_thread.h"
#include "shell/qt_app.h"
#include "shell/shell_window.h"
#include "shell/tray_icon.h"

namespace tessarin::shell::test_support {
namespace {

// Runs `action` on the main thread through run_on_main, so the tray icon, a Qt object, is only
// touched there. The lambda's return type is whatever `action` returns, so the same fail texts
// become a Status or a Result<std::string> as each caller needs.
template <class F>
auto with_tray(App& app, const std::string& tray_id, F action) {
  return run_on_main([&]() -> decltype(action(std::declval<TrayIcon&>())) {
    auto* shell = dynamic_cast<QtApp*>(&app);
    if (shell == nullptr) return fail("not the Qt shell");
    TrayIcon* tray = shell->tray(tray_id);
    if (tray == nullptr) return fail("no tray icon");
    return action(*tray);
  });
}

// Maps the scene graph's graphics API to the lowercase names that graphics_api reports; any value
// not listed becomes "unknown".
const char* api_name(QSGRendererInterface::GraphicsApi api) {
  switch (api) {
    case QSGRendererInterface::Software: return "software";
    case QSGRendererInterface::OpenVG: return "openvg";
    case QSGRendererInterface::OpenGL: return "opengl";
    case QSGRendererInterface::Direct3D11: return "direct3d11";
    case QSGRendererInterface::Vulkan: return "vulkan";
    case QSGRendererInterface::Metal: return "metal";
    case QSGRendererInterface::Null: return "null";
    default: return "unknown";
  }
}

}  // namespace

Status trigger_tray_menu(App& app, const std::string& item_id, const std::string& tray_id) {
  return with_tray(app, tray_id, [&](TrayIcon& tray) { return tray.trigger_menu(item_id); });
}

// Hands the event straight to the icon's handler through trigger_icon and bypasses on_activated,
// so no menu pops up even when menu_on_left_click is set.
Status trigger_tray_click(App& app, TrayIconEvent event, const std::string& tray_id) {
  return with_tray(app, tray_id, [&](TrayIcon& tray) -> Status {
    tray.trigger_icon(event);
    return {};
  });
}

Result<std::string> tray_tooltip(App& app, const std::string& tray_id) {
  return with_tray(app, tray_id, [](TrayIcon& tray) -> Result<std::string> { return tray.tooltip().toStdString(); });
}

Status choose_in_save_dialog(App& app, const std::string& path) {
  auto* shell = dynamic_cast<QtApp*>(&app);
  if (shell == nullptr) return fail("not the Qt shell");
  shell->remember_save_dialog_choice(path);
  return {};
}

Result<std::string> answer_save_dialog(App& app, const std::string& path) {
  return run_on_main([&]() -> Result<std::string> {
    // Scans every top-level widget and its QFileDialog children; when several dialogs are visible,
    // the last one found wins.
    QFileDialog* open = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* d = qobject_cast<QFileDialog*>(top);
      if (d != nullptr && d->isVisible()) open = d;
      for (QFileDialog* child : top->findChildren<QFileDialog*>())
        if (child->isVisible()) open = child;
    }
    if (open == nullptr) return fail("no save dialog is open");
    const QStringList offered = open->selectedFiles();
    // The file the dialog offered before the pick, or an empty string when it selected none; this
    // is the answer for both accept and cancel.
    std::string before = offered.isEmpty() ? std::string() : offered.first().toStdString();
    if (path.empty()) {
      // An empty path cancels: reject() closes the dialog without a choice.
      open->reject();
    } else {
      const QFileInfo pick(QString::fromStdString(path));
      // The folder is set first so that selectFile picks the bare name inside it; "/tmp/out/a.png"
      // sets the folder "/tmp/out" and the name "a.png".
      open->setDirectory(pick.absolutePath());
      open->selectFile(pick.fileName());
      // selectFile leaves a focused name field alone: type the name as the user would.
      if (auto* edit = open->findChild<QLineEdit*>("fileNameEdit")) edit->setText(pick.fileName());
      static_cast<QDialog*>(open)->accept();  // QFileDialog::accept checks the pick as the Save button does
    }
    (void)app;
    return before;
  });
}

Result<std::string> graphics_api(App& app, const std::string& label) {
  return run_on_main([&]() -> Result<std::string> {
    if (dynamic_cast<QtApp*>(&app) == nullptr) return fail("not the Qt shell");
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* window = qobject_cast<ShellWindow*>(top);
      // The first window whose label matches decides the answer, whether its Quick window is ready
      // or not.
      if (window == nullptr || window->label() != label) continue;
      // The web view draws through a Qt Quick widget of its own, made with its page's first view.
      auto* quick = window->findChild<QQuickWidget*>();
      if (quick == nullptr || quick->quickWindow() == nullptr) return fail("the web view has no Qt Quick window yet");
      return std::string(api_name(quick->quickWindow()->rendererInterface()->graphicsApi()));
    }
    return fail("window \"" + label + "\" not found");
  });
}

}  // namespace tessarin::shell::test_support
