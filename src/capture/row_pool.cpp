#include "capture/row_pool.h"


#include <algorithm>
#include <atomic>
#include <system_error>

#include "base/named_thread.h"
#include "log/crash.h"

namespace tessarin {

struct RowPool::Loop {
  const std::function<void(size_t, size_t)>* body;
  size_t count;
  size_t chunk;
  std::atomic<size_t> next{0};
};

RowPool::RowPool(unsigned threads) {
  try {
    for (unsigned i = 1; i < threads; ++i)
      workers_.push_back(named_thread("capture-rows", [this] { work(); }));
  } catch (const std::system_error& e) {
    fatal(std::string("cannot start a row worker thread: ") + e.what());
  }
}

RowPool::~RowPool() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

RowPool& RowPool::shared() {
  static RowPool pool(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return pool;
}

void RowPool::run_chunks(Loop& loop) {
  for (;;) {
    const size_t begin = loop.next.fetch_add(loop.chunk);
    if (begin >= loop.count) return;
    (*loop.body)(begin, std::min(loop.count, begin + loop.chunk));
  }
}

void RowPool::work() {
  size_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || (loop_ && generation_ != seen); });
    if (quit_) return;
    seen = generation_;
    Loop* loop = loop_;
    ++busy_;
    lock.unlock();
    run_chunks(*loop);
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
  }
}

void RowPool::parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  if (workers_.empty() || count <= grain) {
    body(0, count);
    return;
  }
  std::lock_guard one_loop(loop_mutex_);
  // About four chunks per thread evens out rows of unequal cost.
  const size_t chunk = std::max(grain, (count + threads() * 4 - 1) / (threads() * 4));
  Loop loop{&body, count, chunk};
  {
    std::lock_guard lock(mutex_);
    loop_ = &loop;
    ++generation_;
  }
  wake_.notify_all();
  run_chunks(loop);
  std::unique_lock lock(mutex_);
  // Workers that never woke for this loop must not find it later.
  loop_ = nullptr;
  done_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace tessarin
