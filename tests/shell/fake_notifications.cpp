// A stand-in for the desktop's notification daemon on a test's private session bus. It owns
// org.freedesktop.Notifications, prints "READY" once it does, and prints every Notify call as
// "NOTIFY <JSON of the arguments>". With --refuse it answers each call with the error
// "org.freedesktop.Notifications.Error.Refused" and the message "refused by the test daemon".
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace {

void print_line(const QByteArray& line) {
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Daemon : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Daemon(bool refuse) : refuse_(refuse) {}

 public Q_SLOTS:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout) {
    QJsonObject call{{"app_name", app_name},
                     {"replaces_id", qint64(replaces_id)},
                     {"app_icon", app_icon},
                     {"summary", summary},
                     {"body", body},
                     {"actions", QJsonArray::fromStringList(actions)},
                     {"hints", QJsonObject::fromVariantMap(hints)},
                     {"expire_timeout", expire_timeout}};
    print_line("NOTIFY " + QJsonDocument(call).toJson(QJsonDocument::Compact));
    if (refuse_) {
      sendErrorReply(QStringLiteral("org.freedesktop.Notifications.Error.Refused"),
                     QStringLiteral("refused by the test daemon"));
      return 0;
    }
    return ++last_id_;
  }

  QStringList GetCapabilities() { return {QStringLiteral("body")}; }

 private:
  bool refuse_;
  uint last_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool refuse = app.arguments().contains(QStringLiteral("--refuse"));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "no session bus: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  Daemon daemon(refuse);
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &daemon,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    std::fprintf(stderr, "cannot own org.freedesktop.Notifications: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }
  print_line("READY");
  return app.exec();
}

#include "fake_notifications.moc"
