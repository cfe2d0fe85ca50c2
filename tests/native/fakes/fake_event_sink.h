// An event sink for native tests: every event recorded in the order emitted. Safe to call from
// any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "h264/event_sink.h"

namespace tessarin::testing {

struct EmittedEvent {
  std::string name;
  Json payload;
};

class FakeEventSink final : public EventSink {
 public:
  Status emit(const std::string& event, const Json& payload) override {
    std::function<void(const std::string&)> observer;
    {
      std::lock_guard lock(mutex_);
      observer = observer_;
    }
    if (observer) observer(event);
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
    return {};
  }

  // Runs `observer` in every later emit, on the emitting thread and before the event is recorded:
  // a test looks at what holds at the moment of an emit, or holds the emitter there.
  void on_emit(std::function<void(const std::string& event)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<EmittedEvent> events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // In the order emitted.
  std::vector<std::string> event_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& e : events_) names.push_back(e.name);
    return names;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace tessarin::testing
