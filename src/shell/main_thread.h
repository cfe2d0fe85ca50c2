// Moves work onto the GUI thread, where every Qt window, tray and clipboard call must happen.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <future>
#include <type_traits>
#include <utility>

namespace tessarin::shell {

inline bool on_main_thread() {
  auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

// Queues `fn` on the GUI thread and returns at once.
template <class F>
void post_to_main(F fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Runs `fn` on the GUI thread and returns its result: directly when called there (so a caller on
// the GUI thread never waits for itself), otherwise queued and waited for.
template <class F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F&> {
  if (on_main_thread()) return fn();
  using R = std::invoke_result_t<F&>;
  std::packaged_task<R()> task(std::forward<F>(fn));
  auto result = task.get_future();
  post_to_main([&task] { task(); });
  return result.get();
}

}  // namespace tessarin::shell
