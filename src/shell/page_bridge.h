// The object each window's page reaches through Qt WebChannel as `shellBridge`. Every call of
// window.shell arrives at call(); answers and events go back as signals. It follows the page's
// current document: each document announces itself with a fresh random id, and when a new one
// appears, what belonged to the old one (channels, event listeners, pending answers) ends.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>

class QWebEnginePage;

namespace tessarin::shell {

class QtApp;

class PageBridge : public QObject {
  Q_OBJECT

 public:
  PageBridge(QtApp& app, std::string label, QWebEnginePage* page);

  uint64_t id() const { return id_; }
  // Number of the current document (unique in the process; 0 before the first call).
  uint64_t document() const { return document_; }
  const std::string& label() const { return label_; }

  void listen(const QString& event) { listened_.insert(event); }
  void unlisten(const QString& event) { listened_.remove(event); }
  void deliver_event(const QString& event, const QString& payload);
  void deliver_answer(uint64_t document, int call, bool ok, const QString& payload);

 public Q_SLOTS:
  // `bulk`: the long strings of the arguments, which `args` names by placeholder (shell/bulk_args.h).
  void call(int call, const QString& doc, const QString& kind, const QString& name, const QString& args,
            const QStringList& bulk);

 Q_SIGNALS:
  void answered(const QString& doc, int call, bool ok, const QString& payload);
  void eventFired(const QString& event, const QString& payload);

 private:
  QtApp& app_;
  QWebEnginePage* page_;
  const std::string label_;
  const uint64_t id_;
  uint64_t document_ = 0;
  QString doc_;              // the current document's own id
  QSet<QString> listened_;   // events the current document listens to
};

}  // namespace tessarin::shell
