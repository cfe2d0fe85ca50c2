/*
 * Ties a page's calls to its current document. call() drops calls from pages that are not our own,
 * starts a new document number whenever the page's id changes, then hands the call and its bulk
 * strings to QtApp. Answers and events go back out only when they match the current document or
 * one of its listened events.
 */
#include "shell/page_bridge.h"

#include <QWebEnginePage>
#include <atomic>
#include <vector>

#include "shell/asset_scheme.h"

#include "shell/qt_app.h"

namespace tessarin::shell {
namespace {
std::atomic<uint64_t> next_bridge{1};
}

PageBridge::PageBridge(QtApp& app, std::string label, QWebEnginePage* page)
    : QObject(page), app_(app), page_(page), label_(std::move(label)), id_(next_bridge++) {}

void PageBridge::deliver_event(const QString& event, const QString& payload) {
  if (listened_.contains(event)) Q_EMIT eventFired(event, payload);
}

void PageBridge::deliver_answer(uint64_t document, int call, bool ok, const QString& payload) {
  // An answer meant for an earlier document is dropped; a current one goes out tagged with the
  // page's own doc id.
  if (document == document_) Q_EMIT answered(doc_, call, ok, payload);
}

void PageBridge::call(int call, const QString& doc, const QString& kind, const QString& name, const QString& args,
                      const QStringList& bulk) {
  // The bridge script only runs in our own pages; this keeps it so should anything else reach
  // the transport.
  if (doc.isEmpty() || !is_own_url(page_->url())) return;
  if (doc != doc_) {
    // The old number is retired through the app before a new one is taken, so its channels and
    // pending answers end; its listeners are cleared below for the same reason.
    if (document_ != 0) app_.document_gone(document_);
    document_ = app_.next_document();
    doc_ = doc;
    listened_.clear();
  }
  // A hello only announces the document; no answer object is made for it.
  if (kind == QLatin1String("hello")) return;
  std::vector<std::string> strings;
  strings.reserve(bulk.size());
  for (const QString& text : bulk) strings.push_back(text.toStdString());
  app_.dispatch(*this, call, kind.toStdString(), name.toStdString(), args.toStdString(), std::move(strings));
}

}  // namespace tessarin::shell
