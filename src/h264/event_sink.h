// Where capture sessions and their encoder workers send events for the pages: a name and a JSON
// payload. It is all they need of the application; the program passes one that goes through
// its application handle.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tessarin {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; never blocks on the pages.
  virtual Status emit(const std::string& event, const Json& payload) = 0;
};

}  // namespace tessarin
