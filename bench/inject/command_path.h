// The inject_control command as the shell runs it: the page's argument text parsed, the call
// dispatched on this thread, its answer taken.
#pragma once

#include <string>

#include "app/dispatch.h"
#include "fakes/fake_app.h"
#include "support/answer_recorder.h"

namespace tessarin::bench {

// The argument text a page sends for one control message.
inline std::string inject_args(const std::string& msg) { return Json{{"msg", msg}}.dump(); }

// Runs one inject_control call; the error text, or empty on success.
inline std::string run_inject(testing::FakeApp& app, const std::string& raw_args) {
  auto answer = std::make_shared<testing::AnswerRecorder>();
  CommandCall call;
  call.name = "inject_control";
  call.raw_args = raw_args;
  call.args = Json::parse(raw_args);
  call.window = "host";
  call.answer = answer;
  dispatch_command(app, std::move(call));
  auto error = answer->error();
  return error ? *error : std::string();
}

}  // namespace tessarin::bench
