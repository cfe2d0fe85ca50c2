/*
 * Builds one top-level window around a web view whose ShellPage loads the app's own assets. A
 * PageBridge is exposed over a QWebChannel as "shellBridge", and the app's bridge script is
 * injected when each document is created. A close request runs the listeners through notify; when
 * none keeps the window, the app is told through window_closed. Flag changes, full screen and
 * focus adjust the native window while keeping its shown state and its size limits.
 */
#include "shell/shell_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include "shell/asset_scheme.h"
#include "shell/page_bridge.h"
#include "shell/qt_app.h"
#include "shell/shell_page.h"

namespace tessarin::shell {

// CustomizeWindowHint with these explicit hints gives a title, system menu, minimize and close
// button but no maximize button. The maximize button is added below only when def.maximizable is
// set.
ShellWindow::ShellWindow(QtApp& app, const WindowDef& def)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      app_(app),
      label_(def.label) {
  setWindowTitle(QString::fromStdString(def.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  layout->addWidget(view_);

  // The page is parented to the view, and the bridge and channel to the page, so Qt's parent
  // ownership deletes them with the window's widget tree.
  page_ = new ShellPage(app.profile(), view_);
  auto* settings = page_->settings();
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);

  bridge_ = new PageBridge(app, label_, page_);
  auto* channel = new QWebChannel(page_);
  channel->registerObject(QStringLiteral("shellBridge"), bridge_);
  // MainWorld, so the page's own scripts and the injected bridge script (also MainWorld) share the
  // channel transport.
  page_->setWebChannel(channel, QWebEngineScript::MainWorld);

  QWebEngineScript bridge_script;
  bridge_script.setName(QStringLiteral("shell-bridge"));
  bridge_script.setSourceCode(app.bridge_script());
  // Injected at document creation, so the bridge script runs before the page's own scripts.
  // Sub-frames do not get it.
  bridge_script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge_script.setWorldId(QWebEngineScript::MainWorld);
  bridge_script.setRunsOnSubFrames(false);
  page_->scripts().insert(bridge_script);
  view_->setPage(page_);
  // A crashed page reads no more: its channels fail from now on instead of filling up.
  connect(page_, &QWebEnginePage::renderProcessTerminated, this,
          [this] { app_.document_gone(bridge_->document()); });

  const QSize size(int(def.width), int(def.height));
  if (def.resizable) {
    resize(size);
    setMinimumSize(int(def.min_width.value_or(0)), int(def.min_height.value_or(0)));
  } else {
    // A fixed size sets the minimum equal to the maximum; set_fullscreen lifts these limits while
    // full screen.
    setFixedSize(size);
  }
  if (def.maximizable) setWindowFlag(Qt::WindowMaximizeButtonHint, true);
  if (def.centered) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      // For example, an available area of 1920x1040 has center (960, 520); an 800x600 window then
      // moves to (560, 220).
      move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
  }
  // Loaded last, after the channel and the script are installed, so the first document already
  // gets both.
  page_->load(own_url(def.page));
}

bool ShellWindow::notify(WindowEventKind kind) {
  // The event starts with prevent_close false, so with no listeners the close goes ahead.
  WindowEvent event{kind, false};
  // A listener may register listeners; those run from the next event on.
  auto listeners = listeners_;
  for (auto& listener : listeners) listener(event);
  return event.prevent_close;
}

void ShellWindow::closeEvent(QCloseEvent* event) {
  if (notify(WindowEventKind::CloseRequested)) {
    event->ignore();
    return;
  }
  event->accept();
  app_.window_closed(*this);
}

void ShellWindow::change_flag(Qt::WindowType flag, bool on) {
  if (windowFlags().testFlag(flag) == on) return;
  const bool shown = isVisible();
  setWindowFlag(flag, on);
  // Shown again only if it was visible before, so a window hidden in the tray stays hidden.
  if (shown) show();
}

void ShellWindow::set_maximizable(bool enabled) { change_flag(Qt::WindowMaximizeButtonHint, enabled); }

void ShellWindow::set_always_on_top(bool enabled) { change_flag(Qt::WindowStaysOnTopHint, enabled); }

void ShellWindow::set_fullscreen(bool enabled) {
  // The early return means a repeated call cannot overwrite the saved limits with the full-screen
  // ones.
  if (enabled == isFullScreen()) return;
  if (enabled) {
    // A fixed-size window must be allowed to grow to the screen while full screen.
    normal_min_ = minimumSize();
    normal_max_ = maximumSize();
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    showFullScreen();
  } else {
    showNormal();
    setMinimumSize(normal_min_);
    setMaximumSize(normal_max_);
  }
}

void ShellWindow::focus() {
  // Only the minimized bit is cleared, so a full-screen window comes back full screen before being
  // raised and activated.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

}  // namespace tessarin::shell
