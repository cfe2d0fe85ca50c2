// A small pool of named threads ("capture-rows") for data-parallel loops over image rows. The
// calling thread takes part, so a loop never waits for a free worker; loops from several
// threads run one after another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarin {

class RowPool {
 public:
  // `threads` counts the caller: 1 runs every loop on the caller alone.
  explicit RowPool(unsigned threads);
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  // Calls body(begin, end) over [0, count) in chunks of at least `grain` rows and returns when
  // every chunk is done.
  void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // The process-wide pool: up to 4 threads, fewer on a smaller machine.
  static RowPool& shared();

 private:
  struct Loop;
  void work();
  static void run_chunks(Loop& loop);

  std::mutex loop_mutex_;  // one loop at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Loop* loop_ = nullptr;
  size_t generation_ = 0;
  size_t busy_ = 0;  // workers inside the current loop
  bool quit_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tessarin
