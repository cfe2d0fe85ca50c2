// The worker thread of one capture with its quit queue and its result. It stands in for a Windows
// thread with a message queue: the queue exists only once the worker has created it, so a quit
// posted before that fails with QueueMissing and the poster may try again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"

namespace tessarin {

class CaptureWorker {
 public:
  enum class Post { Posted, QueueMissing, Finished };

  // The worker's side: its own queue.
  class Queue {
   public:
    // Makes the queue; quits posted from now on are kept.
    void create();
    // Waits up to `timeout` for a quit; answers whether one has arrived.
    bool wait_for_quit(std::chrono::steady_clock::duration timeout);
    // The same, and also ends the wait as soon as `fd` has something to read (a worker that
    // sleeps on its event source rather than on a clock).
    bool wait_for_quit_or_input(int fd, std::chrono::steady_clock::duration timeout);
    // Posts a quit to this worker itself.
    void post_quit();

    struct State;

   private:
    friend class CaptureWorker;
    explicit Queue(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // Posts quits to the worker from any thread, without owning it.
  class QuitPoster {
   public:
    Post post_quit() const;

   private:
    friend class CaptureWorker;
    explicit QuitPoster(std::shared_ptr<Queue::State> state) : state_(std::move(state)) {}
    std::shared_ptr<Queue::State> state_;
  };

  // Runs `body` on a new thread named `name`; its result is the worker's result.
  static CaptureWorker start(const char* name, std::function<Status(Queue&)> body);

  CaptureWorker(CaptureWorker&&) noexcept;
  CaptureWorker& operator=(CaptureWorker&&) noexcept;
  CaptureWorker(const CaptureWorker&) = delete;
  CaptureWorker& operator=(const CaptureWorker&) = delete;
  // Detaches a thread that was not joined; it goes on until it ends by itself.
  ~CaptureWorker();

  bool finished() const;
  Post post_quit() const;
  QuitPoster quit_poster() const { return QuitPoster(state_); }
  // Waits for the thread; answers its result, or "Failed to join thread".
  Status join();

 private:
  CaptureWorker(std::shared_ptr<Queue::State> state, std::thread thread);

  std::shared_ptr<Queue::State> state_;
  std::thread thread_;
};

}  // namespace tessarin
