/*
 * Funnels resolve, reject and the destructor into finish(), whose atomic exchange lets exactly one
 * answer through; that answer travels by value to QtApp on the GUI thread.
 */
#include "shell/page_answer.h"

#include "shell/main_thread.h"
#include "shell/qt_app.h"

namespace tessarin::shell {

PageAnswer::~PageAnswer() {
  if (!answered_.load()) finish(false, QStringLiteral("the command ended without an answer"));
}

void PageAnswer::resolve(Json result) {
  if (answered_.load()) return;
  finish(true, QString::fromStdString(result.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void PageAnswer::reject(std::string error) {
  if (answered_.load()) return;
  finish(false, QString::fromStdString(error));
}

void PageAnswer::finish(bool ok, QString payload) {
  // The earlier load() checks only skip serializing; this exchange decides the single winner when
  // two threads race.
  if (answered_.exchange(true)) return;
  auto deliver = [app = app_, bridge = bridge_, document = document_, call = call_, ok,
                  payload = std::move(payload)] { app->deliver_answer(bridge, document, call, ok, payload); };
  if (on_main_thread())
    deliver();
  else
    post_to_main(std::move(deliver));
}

}  // namespace tessarin::shell
