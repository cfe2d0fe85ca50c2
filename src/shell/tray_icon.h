// A tray icon with its menu, built from a TraySpec. The menu opens on a right click (and on a
// left click only when `menu_on_left_click` asks for it); every click is also reported to the
// tray's icon handler.
// Without a tray host (a bare X server) the icon is still built and shows once a host appears.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <memory>

#include "context/app.h"

class QMenu;

namespace tessarin::shell {

class TrayIcon : public QObject {
  Q_OBJECT

 public:
  static Result<std::unique_ptr<TrayIcon>> create(TraySpec spec);
  ~TrayIcon() override;

  void set_tooltip(const std::string& tooltip);
  QString tooltip() const;

  // The same paths a user's click takes.
  Status trigger_menu(const std::string& item_id);
  void trigger_icon(const TrayIconEvent& event);

 private:
  explicit TrayIcon(TraySpec spec);
  void on_activated(QSystemTrayIcon::ActivationReason reason);

  TraySpec spec_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_;
};

}  // namespace tessarin::shell
