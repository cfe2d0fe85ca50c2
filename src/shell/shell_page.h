// A window's page: it only ever shows our own assets. Navigations elsewhere are refused, new
// windows are never opened, and media permissions are granted to our own origin alone.
#pragma once

#include <QWebEnginePage>

namespace tessarin::shell {

class ShellPage : public QWebEnginePage {
  Q_OBJECT

 public:
  ShellPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
};

}  // namespace tessarin::shell
