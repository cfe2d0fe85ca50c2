// One webview window: a top-level widget whose only content is the web view of its page. Built
// from a WindowDef; a close request goes to the window's listeners first, any of which may keep
// the window, otherwise the window is destroyed.
#pragma once

#include <QWidget>
#include <string>
#include <vector>

#include "context/app.h"

class QWebEngineView;

namespace tessarin::shell {

class QtApp;
class PageBridge;
class ShellPage;

class ShellWindow : public QWidget {
  Q_OBJECT

 public:
  ShellWindow(QtApp& app, const WindowDef& def);

  const std::string& label() const { return label_; }
  PageBridge& bridge() { return *bridge_; }
  ShellPage& page() { return *page_; }

  void add_listener(WindowListener listener) { listeners_.push_back(std::move(listener)); }
  // Runs the listeners of a window event; returns whether one of them asked to keep the window.
  bool notify(WindowEventKind kind);

  void set_maximizable(bool enabled);
  void set_fullscreen(bool enabled);
  void set_always_on_top(bool enabled);
  void focus();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Window flags change by re-creating the native window; this keeps it shown if it was.
  void change_flag(Qt::WindowType flag, bool on);

  QtApp& app_;
  const std::string label_;
  QSize normal_min_, normal_max_;  // size limits to restore after full screen
  QWebEngineView* view_;
  ShellPage* page_;
  PageBridge* bridge_;
  std::vector<WindowListener> listeners_;
};

}  // namespace tessarin::shell
