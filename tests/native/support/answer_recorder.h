// Records how a command call was answered, and how often.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "context/app.h"

namespace tessarin::testing {

// Counts every resolve and reject under one mutex, so a test can tell a call answered twice or
// answered from another thread; each answer keeps only its latest result or error, and a reject
// leaves an earlier result in place.
class AnswerRecorder : public Answer {
 public:
  void resolve(Json result) override {
    std::lock_guard lock(mutex_);
    ++answers_;
    result_ = std::move(result);
  }
  void reject(std::string error) override {
    std::lock_guard lock(mutex_);
    ++answers_;
    error_ = std::move(error);
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::optional<Json> result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::optional<std::string> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  int answers_ = 0;
  std::optional<Json> result_;
  std::optional<std::string> error_;
};

// A call of `name` with `args` from window "main", answered into a fresh recorder.
inline std::pair<CommandCall, std::shared_ptr<AnswerRecorder>> make_call(std::string name, Json args,
                                                                         std::string window = "main") {
  // The call's answer and the returned pointer are the same recorder, so whatever answers the call
  // shows up in the second element; raw_args is dumped before args is moved.
  auto recorder = std::make_shared<AnswerRecorder>();
  CommandCall call;
  call.name = std::move(name);
  call.raw_args = args.dump();
  call.args = std::move(args);
  call.window = std::move(window);
  call.answer = recorder;
  return {std::move(call), recorder};
}

}  // namespace tessarin::testing
