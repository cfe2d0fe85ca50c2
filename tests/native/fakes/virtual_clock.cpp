/*
 * Keeps scheduled actions in a multimap keyed by due time. advance removes and runs the due
 * actions in time order, and sets the clock to each action's due time before running it.
 */
#include "fakes/virtual_clock.h"

namespace tessarin::testing {

void VirtualClock::advance(std::chrono::nanoseconds duration) {
  ++sleeps_;
  const TimePoint target = now_ + duration;
  // begin() is checked again on every pass, so an action scheduled by another action also runs if
  // it falls due by target. Equal times run in insertion order.
  while (!actions_.empty() && actions_.begin()->first <= target) {
    auto node = actions_.extract(actions_.begin());
    // An action scheduled for a past time runs at the current time, so the clock never goes
    // backwards.
    if (node.key() > now_) now_ = node.key();
    node.mapped()();
  }
  now_ = target;
}

void VirtualClock::at(std::chrono::nanoseconds offset, std::function<void()> action) {
  actions_.emplace(start_ + offset, std::move(action));
}

}  // namespace tessarin::testing
