// The one-place hand-off between the frame handler and the H.264 worker: the handler stores
// each new frame in place of whatever is there (a frame never taken is dropped unread), the
// worker takes the content and leaves the slot empty. Frames are moved in and out, never copied;
// the lock is held only for the exchange itself. The worker gives back the memory of frames it
// is done with, and the handler converts its next frame into it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessarin {

// An NV12 picture of even_up(width) × even_up(height) (nv12_size(width, height) bytes): the
// capture converts, the worker only encodes.
struct Nv12Frame {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

class LatestFrame {
 public:
  void store(Nv12Frame frame) {
    std::optional<Nv12Frame> dropped(std::move(frame));
    {
      std::lock_guard lock(mutex_);
      slot_.swap(dropped);
    }
    // `dropped` now holds the frame nobody took; it is freed here, outside the lock.
  }

  std::optional<Nv12Frame> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(slot_, std::nullopt);
  }

  // Memory of an encoded frame, for the next one; at most one block is kept.
  void give_back(std::vector<uint8_t> memory) {
    std::lock_guard lock(mutex_);
    spare_ = std::move(memory);
  }
  std::vector<uint8_t> take_spare() {
    std::lock_guard lock(mutex_);
    return std::exchange(spare_, {});
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return !slot_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Nv12Frame> slot_;
  std::vector<uint8_t> spare_;
};

}  // namespace tessarin
