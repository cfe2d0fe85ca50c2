/*
 * Runs a body function on a named thread and hands it a Queue on which it waits for a quit
 * request. Other threads ask for the stop through CaptureWorker::post_quit or a QuitPoster; both
 * set a shared quit flag and wake waiters through a condition variable and an eventfd. The state
 * is held by shared_ptr in the worker, the thread and the posters, so it lasts as long as any of
 * them. The body's Status is stored with the finished flag, and join returns it. Destroying or
 * move-assigning over a running worker detaches its thread instead of joining it.
 */
#include "platform/capture_worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/named_thread.h"
#include "log/crash.h"

namespace tessarin {

struct CaptureWorker::Queue::State {
  // The counter starts at 0 and is non-blocking; eventfd returns -1 on failure.
  State() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Wakes both kinds of waiter: the condition and a poll on wake_fd.
  void notify() {
    wake.notify_all();
    if (wake_fd >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  const int wake_fd;  // -1 when no event descriptor could be made: input waits then tick
  // Set by create from the body; until then a post reports QueueMissing and leaves quit unset.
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
  // The predicate guards against spurious wakeups; the flag is read again after a timeout.
  state_->wake.wait_for(lock, timeout, [&] { return state_->quit; });
  return state_->quit;
}

bool CaptureWorker::Queue::wait_for_quit_or_input(int fd, std::chrono::steady_clock::duration timeout) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->quit) return true;
  }
  // Without an eventfd, this falls back to the condition wait capped at 1 ms, so a 50 ms timeout
  // waits 1 ms and the caller's loop checks its input itself.
  if (state_->wake_fd < 0) return wait_for_quit(std::min<std::chrono::steady_clock::duration>(timeout, std::chrono::milliseconds(1)));
  // Rounding up keeps a sub-millisecond timeout from becoming a zero-length poll: 300 µs becomes 1
  // ms. The clamp keeps it between 0 and 60000 so it fits poll's int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  pollfd fds[2] = {{fd, POLLIN, 0}, {state_->wake_fd, POLLIN, 0}};
  (void)::poll(fds, 2, static_cast<int>(std::clamp<long long>(ms, 0, 60'000)));
  // poll's result is not used; the answer is only the quit flag, and the caller checks its own
  // descriptor.
  std::lock_guard lock(state_->mutex);
  return state_->quit;
}

void CaptureWorker::Queue::post_quit() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->notify();
}

namespace {

CaptureWorker::Post post_to(CaptureWorker::Queue::State& state) {
  {
    std::lock_guard lock(state.mutex);
    // Checked first, so posting after the body returned reports Finished even though the queue was
    // created.
    if (state.finished) return CaptureWorker::Post::Finished;
    if (!state.queue_exists) return CaptureWorker::Post::QueueMissing;
    state.quit = true;
  }
  state.notify();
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
      // Stored under the lock together with finished, so finished() and join see both at once.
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
    // The old thread keeps its own reference to the state, so it can still run to the end after
    // being detached.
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
    // join throws system_error when the thread is not joinable, for example after an earlier join.
    return fail("Failed to join thread");
  }
  std::lock_guard lock(state_->mutex);
  return state_->result;
}

}  // namespace tessarin
