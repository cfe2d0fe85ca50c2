/*
 * Sends one freedesktop Notify call over the session bus and turns what comes back into a Status.
 * A reply message means success. An error reply is sorted by its D-Bus error type into a message
 * that keeps the bus's own error name and text, and any other kind of reply counts as no answer.
 * The call blocks its thread until the reply comes or the timeout runs out.
 */
#include "shell/desktop_notification.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace tessarin::shell {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// A daemon that is started on demand answers well within this; a hung one must not hold up the
// caller (the GUI thread, for the program's commands) any longer.
constexpr int kReplyTimeoutMs = 3000;

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

Status show_desktop_notification(const DesktopNotification& notification) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    const QString why = bus.lastError().message();
    // When the bus gives no reason, the message stops after "no D-Bus session bus", with no
    // trailing colon.
    return fail("no D-Bus session bus" + (why.isEmpty() ? std::string() : ": " + text(why)));
  }

  QVariantMap hints;
  // With no desktop entry the hints map goes out empty, so the hint is sent only when it is set.
  if (!notification.desktop_entry.empty())
    hints.insert(QStringLiteral("desktop-entry"), QString::fromStdString(notification.desktop_entry));
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // Notify takes its arguments by position, so this order must stay as it is; the QVariantMap goes
  // out as the string-to-variant dictionary that the hints need.
  call << QString::fromStdString(notification.app_name)  // app_name
       << uint(0)                                        // replaces_id: a new notification
       << QString()                                      // app_icon
       << QString::fromStdString(notification.title)     // summary
       << QString::fromStdString(notification.body)      // body
       << QStringList()                                  // actions
       << hints                                          // hints
       << int(-1);                                       // expire_timeout: the daemon's default

  const QDBusMessage reply = bus.call(call, QDBus::Block, kReplyTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage) return {};
  // Only an ErrorMessage carries an error to sort; any other reply type has none to report.
  if (reply.type() != QDBusMessage::ErrorMessage)
    return fail("the desktop notification got no answer from the session bus");

  const QDBusError error(reply);
  const std::string detail = text(error.name()) + ": " + text(error.message());
  switch (error.type()) {
    case QDBusError::ServiceUnknown:
      return fail("no desktop notification service is running (" + detail + ")");
    case QDBusError::NoReply:
    // These three error types all mean the service never answered, so they share one message.
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
      return fail("the desktop notification service did not answer (" + detail + ")");
    case QDBusError::Disconnected:
      return fail("the D-Bus session bus is gone (" + detail + ")");
    default:
      return fail("the desktop notification service refused the notification (" + detail + ")");
  }
}

}  // namespace tessarin::shell
