// An event sink for native tests: every event recorded in the order emitted. Safe to call from
// any thread.
#pragma once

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
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
    return {};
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
};

}  // namespace tessarin::testing
