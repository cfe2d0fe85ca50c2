#include "platform/capture_worker.h"

#include <system_error>

#include "base/named_thread.h"
#include "log/crash.h"

namespace tessarin {

struct CaptureWorker::Queue::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool queue_exists = false;
  bool quit = false;
  bool finished = false;
  Status result;
};

void CaptureWorker::Queue::create() {
  std::lock_guard lock(state_->mutex);
  state_->queue_exists = true;
}

bool CaptureWorker::Queue::wait_for_quit(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  state_->wake.wait_for(lock, timeout, [&] { return state_->quit; });
  return state_->quit;
}

void CaptureWorker::Queue::post_quit() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->wake.notify_all();
}

namespace {

CaptureWorker::Post post_to(CaptureWorker::Queue::State& state) {
  {
    std::lock_guard lock(state.mutex);
    if (state.finished) return CaptureWorker::Post::Finished;
    if (!state.queue_exists) return CaptureWorker::Post::QueueMissing;
    state.quit = true;
  }
  state.wake.notify_all();
  return CaptureWorker::Post::Posted;
}

}  // namespace

CaptureWorker::Post CaptureWorker::QuitPoster::post_quit() const { return post_to(*state_); }

CaptureWorker CaptureWorker::start(const char* name, std::function<Status(Queue&)> body) {
  auto state = std::make_shared<Queue::State>();
  std::thread thread;
  try {
    thread = named_thread(name, [state, body = std::move(body)] {
      Queue queue(state);
      Status result = body(queue);
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->finished = true;
    });
  } catch (const std::system_error& e) {
    fatal(std::string("cannot start the capture worker thread: ") + e.what());
  }
  return CaptureWorker(std::move(state), std::move(thread));
}

CaptureWorker::CaptureWorker(std::shared_ptr<Queue::State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

CaptureWorker::CaptureWorker(CaptureWorker&&) noexcept = default;

CaptureWorker& CaptureWorker::operator=(CaptureWorker&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureWorker::~CaptureWorker() {
  if (thread_.joinable()) thread_.detach();
}

bool CaptureWorker::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

CaptureWorker::Post CaptureWorker::post_quit() const { return post_to(*state_); }

Status CaptureWorker::join() {
  try {
    thread_.join();
  } catch (const std::system_error&) {
    return fail("Failed to join thread");
  }
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

}  // namespace tessarin
