/*
 * Runs a command through the real dispatcher with a RecordingAnswer that keeps its single result,
 * then reads that result back. An unknown command name and a command that never answered both
 * throw a logic_error instead of returning.
 */
#include "fakes/run_command.h"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "app/dispatch.h"

namespace tessarin::testing {
namespace {

// The mutex lets resolve or reject run on a different thread from the one that later calls take.
class RecordingAnswer : public Answer {
 public:
  void resolve(Json result) override { set(std::move(result)); }
  void reject(std::string error) override { set(tessarin::fail(std::move(error))); }

  std::optional<Result<Json>> take() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  void set(Result<Json> answer) {
    std::lock_guard lock(mutex_);
    // A second resolve or reject throws, so a command that answers twice fails the test instead of
    // overwriting its first answer.
    if (answer_) throw std::logic_error("a command answered twice");
    answer_ = std::move(answer);
  }

  std::mutex mutex_;
  std::optional<Result<Json>> answer_;
};

}  // namespace

Result<Json> run_command(FakeApp& app, const std::string& name, Json args, const std::string& window) {
  auto answer = std::make_shared<RecordingAnswer>();
  CommandCall call;
  call.name = name;
  // The text form is taken before args is moved into the call, because the move leaves args
  // unusable.
  call.raw_args = args.dump();
  call.args = std::move(args);
  call.window = window;
  call.answer = answer;
  if (!dispatch_command(app, std::move(call))) throw std::logic_error("no such command: " + name);
  auto result = answer->take();
  if (!result) throw std::logic_error("the command did not answer: " + name);
  return *result;
}

}  // namespace tessarin::testing
