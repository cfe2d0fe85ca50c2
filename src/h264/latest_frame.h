// The one-place hand-off between the frame handler and the H.264 worker: the handler stores
// each new frame in place of whatever is there (a frame never taken is dropped unread), the
// worker takes the content and leaves the slot empty. Frames are moved in and out, never copied;
// the lock is held only for the exchange itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessarin {

// R, G, B, A bytes, rows of exactly width × 4 bytes, top row first.
struct RgbaFrame {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

class LatestFrame {
 public:
  void store(RgbaFrame frame) {
    std::optional<RgbaFrame> dropped(std::move(frame));
    {
      std::lock_guard lock(mutex_);
      slot_.swap(dropped);
    }
    // `dropped` now holds the frame nobody took; it is freed here, outside the lock.
  }

  std::optional<RgbaFrame> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(slot_, std::nullopt);
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return !slot_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<RgbaFrame> slot_;
};

}  // namespace tessarin
