/*
 * Builds a system tray icon and its menu from a TraySpec and routes user actions back to the
 * spec's callbacks. create validates the image and the menu ids before the private constructor
 * runs, so the constructor can rely on a well-formed RGBA buffer. Menu actions are added in spec
 * order, and trigger_menu relies on that order to match an id to an action by position.
 * on_activated turns icon activations into TrayIconEvents and passes them to trigger_icon, the
 * same call that tests make directly.
 */
#include "shell/tray_icon.h"

#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>

namespace tessarin::shell {

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TraySpec spec) {
  const auto& image = spec.icon;
  // The buffer must hold exactly 4 bytes per pixel: a 2×3 icon needs 24 bytes, and 23 or 25 are
  // refused.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
    return fail("the tray icon image is empty or malformed");
  // Ids must be non-empty because items are found and reported by id; duplicate ids are not
  // refused, and trigger_menu then fires the first of them.
  for (const auto& item : spec.menu)
    if (item.id.empty()) return fail("a tray menu item has no id");
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(spec)));
}

TrayIcon::TrayIcon(TraySpec spec) : spec_(std::move(spec)), menu_(std::make_unique<QMenu>()) {
  // This QImage only wraps spec_'s bytes; copy() gives the pixmap pixels of its own.
  QImage image(spec_.icon.rgba.data(), int(spec_.icon.width), int(spec_.icon.height), int(spec_.icon.width) * 4,
               QImage::Format_RGBA8888);
  // icon_ is parented to this, so Qt deletes it together with the TrayIcon.
  icon_ = new QSystemTrayIcon(QIcon(QPixmap::fromImage(image.copy())), this);
  for (const auto& item : spec_.menu) {
    QAction* action = menu_->addAction(QString::fromStdString(item.label));
    // The id is captured by value, and on_menu is checked when the item fires, so a spec without
    // it leaves the items inert.
    connect(action, &QAction::triggered, this, [this, id = item.id] {
      if (spec_.on_menu) spec_.on_menu(id);
    });
  }
  icon_->setContextMenu(menu_.get());
  icon_->setToolTip(QString::fromStdString(spec_.tooltip));
  connect(icon_, &QSystemTrayIcon::activated, this, &TrayIcon::on_activated);
  icon_->show();
}

// menu_ is destroyed before QObject's child cleanup deletes icon_, so the menu is detached first
// to keep the icon from holding a pointer to a deleted menu.
TrayIcon::~TrayIcon() { icon_->setContextMenu(nullptr); }

void TrayIcon::set_tooltip(const std::string& tooltip) { icon_->setToolTip(QString::fromStdString(tooltip)); }

QString TrayIcon::tooltip() const { return icon_->toolTip(); }

Status TrayIcon::trigger_menu(const std::string& item_id) {
  const auto actions = menu_->actions();
  // Walks the actions and the spec items in step, bounded by the shorter list, because the
  // constructor added one action per item in the same order.
  for (qsizetype i = 0; i < actions.size() && size_t(i) < spec_.menu.size(); ++i) {
    if (spec_.menu[size_t(i)].id == item_id) {
      actions[i]->trigger();
      return {};
    }
  }
  return fail("no tray menu item " + item_id);
}

void TrayIcon::trigger_icon(const TrayIconEvent& event) {
  if (spec_.on_icon) spec_.on_icon(event);
}

void TrayIcon::on_activated(QSystemTrayIcon::ActivationReason reason) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  TrayIconEvent event;
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      event = {Kind::Click, Button::Left, TrayIconEvent::State::Up};
      // A left click also opens the menu at the cursor when the spec asks for it, and is then
      // reported like any other click.
      if (spec_.menu_on_left_click) menu_->popup(QCursor::pos());
      break;
    case QSystemTrayIcon::DoubleClick:
      event = {Kind::DoubleClick, Button::Left, TrayIconEvent::State::Up};
      break;
    case QSystemTrayIcon::MiddleClick:
      event = {Kind::Click, Button::Middle, TrayIconEvent::State::Up};
      break;
    case QSystemTrayIcon::Context:
      event = {Kind::Click, Button::Right, TrayIconEvent::State::Up};
      break;
    // Other reasons, such as Unknown, produce no event.
    default:
      return;
  }
  trigger_icon(event);
}

}  // namespace tessarin::shell
