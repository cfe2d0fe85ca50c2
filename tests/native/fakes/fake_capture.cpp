/*
 * Implements the in-memory capture fakes. FakeFrame owns a zeroed B,G,R,X buffer and counts its
 * reads, which can be made to fail or come back short. The monitor source and capturer guard their
 * test settings with a mutex. start() records the monitor, can block until the test releases it,
 * builds the frame callback before returning, and launches a worker that ticks every millisecond.
 * On each tick the worker stops on halt, closes when the monitor goes away, or passes the offered
 * frame to the callback under the callback's lock.
 */
#include "fakes/fake_capture.h"

#include <chrono>

namespace tessarin::testing {

FakeFrame::FakeFrame(uint32_t width, uint32_t height, size_t pitch)
    : width_(width), height_(height), pitch_(pitch ? pitch : size_t{width} * 4), bytes_(pitch_ * height, 0) {}

Result<PixelView> FakeFrame::read_pixels() {
  // The read is counted even when it then fails.
  ++reads_;
  if (read_error_) return tessarin::fail(*read_error_);
  // The view covers the truncated length if one is set, otherwise the whole buffer.
  return PixelView{bytes_.data(), visible_.value_or(bytes_.size()), pitch_};
}

void FakeFrame::set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
  uint8_t* p = &bytes_[y * pitch_ + size_t{x} * 4];
  // The bytes are stored as B, G, R, then a zero fourth byte.
  p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
}

void FakeFrame::fill(uint8_t r, uint8_t g, uint8_t b) {
  for (uint32_t y = 0; y < height_; ++y)
    for (uint32_t x = 0; x < width_; ++x) set(x, y, r, g, b);
}

Result<std::vector<DisplayMonitor>> FakeMonitorSource::list() {
  std::lock_guard lock(mutex_);
  if (error_) return tessarin::fail(*error_);
  return monitors_;
}

void FakeMonitorSource::set(std::vector<DisplayMonitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  // Giving a new list also clears an earlier failure.
  error_.reset();
}

void FakeMonitorSource::fail_with(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void FakeScreenCapturer::fail_start(std::string error) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(error);
}

void FakeScreenCapturer::offer_no_frames() {
  std::lock_guard lock(mutex_);
  frame_.reset();
}

void FakeScreenCapturer::offer(std::shared_ptr<FakeFrame> frame) {
  std::lock_guard lock(mutex_);
  frame_ = std::move(frame);
}

void FakeScreenCapturer::hold_starts() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void FakeScreenCapturer::release_starts() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  released_.notify_all();
}

std::optional<DisplayMonitor> FakeScreenCapturer::last_monitor() {
  std::lock_guard lock(mutex_);
  return last_monitor_;
}

Result<ScreenCapturer::Started> FakeScreenCapturer::start(const DisplayMonitor& monitor, CallbackFactory make_callback) {
  std::shared_ptr<FakeFrame> frame;
  {
    std::unique_lock lock(mutex_);
    last_monitor_ = monitor;
    // The start is counted before the wait, so a test can see that a held start is under way.
    ++starts_;
    // The wait releases mutex_ until hold_ is cleared, so the test can call release_starts().
    released_.wait(lock, [&] { return !hold_; });
    if (start_error_) return tessarin::fail(*start_error_);
    // The frame is taken once, so a later offer() does not change a running worker.
    frame = frame_;
  }
  // Clears a previous close_monitor() so a fresh start is not closed at once; the worker shares
  // this flag through the captured pointer.
  monitor_gone_->store(false);
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto callback = std::make_shared<LockedCallback>();
  {
    // Built before start() returns, as the real capturer does on its worker.
    std::lock_guard lock(callback->mutex);
    callback->callback = make_callback();
  }
  auto gone = monitor_gone_;
  CaptureWorker worker = CaptureWorker::start("fake-capture", [halt, callback, frame, gone](CaptureWorker::Queue& queue) -> Status {
    queue.create();
    HaltControl control(*halt);
    // The one-millisecond wait is the frame tick, and it also ends the loop once a quit is posted.
    while (!queue.wait_for_quit(std::chrono::milliseconds(1))) {
      if (halt->load()) {
        queue.post_quit();
        continue;
      }
      if (gone->load()) {
        // Halting before on_capture_closed means the callback is closed only once.
        halt->store(true);
        std::lock_guard lock(callback->mutex);
        callback->callback->on_capture_closed();
        queue.post_quit();
        continue;
      }
      // With no frame offered, the ticks deliver nothing, as on a still screen.
      if (!frame) continue;
      Status handled;
      {
        std::lock_guard lock(callback->mutex);
        handled = callback->callback->handle_frame(*frame, control);
      }
      // A failed frame ends the worker with an error status.
      if (!handled) return tessarin::fail("帧处理失败：" + handled.error());
      // The callback may halt through the control while handling a frame, and the worker then
      // quits on this tick.
      if (halt->load()) queue.post_quit();
    }
    return {};
  });
  return Started{halt, callback, std::move(worker)};
}

}  // namespace tessarin::testing
