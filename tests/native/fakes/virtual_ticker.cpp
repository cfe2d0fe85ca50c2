/*
 * Sleeping threads record their wake times in a multiset and block on one condition variable.
 * advance moves now_ from one wake time to the next, up to its target. After each step it settles,
 * so that woken watchers can go back to sleep before time moves on.
 */
#include "fakes/virtual_ticker.h"

#include <stdexcept>

namespace tessarin::testing {

using std::chrono::milliseconds;

void VirtualTicker::sleep_for(milliseconds duration) {
  std::unique_lock lock(mutex_);
  const milliseconds wake = now_ + duration;
  const auto entry = wakes_.insert(wake);
  // Notifying before the wait lets a settle that is in progress see the new sleeper.
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= wake; });
  wakes_.erase(entry);
  changed_.notify_all();
}

size_t VirtualTicker::sleeping_after_now() const {
  size_t n = 0;
  // A sleeper whose wake time has passed but which has not yet left sleep_for is not counted.
  for (const milliseconds wake : wakes_) n += wake > now_;
  return n;
}

bool VirtualTicker::settle() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::unique_lock lock(mutex_);
  for (;;) {
    // The watcher count is kept by the clipboard module, so look again every millisecond too.
    if (sleeping_after_now() == static_cast<size_t>(running_watchers())) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    changed_.wait_for(lock, milliseconds(1));
  }
}

void VirtualTicker::advance(milliseconds duration) {
  if (!settle()) throw std::runtime_error("the watcher did not go back to sleep");
  std::unique_lock lock(mutex_);
  const milliseconds target = now_ + duration;
  while (now_ < target) {
    auto next = wakes_.upper_bound(now_);
    // Example: now_ is 0 and one wake is at 50, then advance(120). The first step goes to 50. If
    // the watcher then sleeps until 150, that is past 120, so now_ becomes 120.
    now_ = next == wakes_.end() || *next > target ? target : *next;
    changed_.notify_all();
    // The lock is released because settle takes the same mutex itself.
    lock.unlock();
    if (!settle()) throw std::runtime_error("the watcher did not go back to sleep");
    lock.lock();
  }
}

milliseconds VirtualTicker::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

}  // namespace tessarin::testing
