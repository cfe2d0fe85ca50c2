// Fakes of the capture platform: frames made in memory, a control that records stop(), a monitor
// list given by the test, and a screen capturer whose worker offers the test's frame every
// millisecond, or no frame at all (a still screen).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_monitor.h"
#include "platform/screen_capturer.h"

namespace tessarin::testing {

// A width × height frame of B,G,R,X pixels, `pitch` bytes per row (default: tight).
class FakeFrame final : public CapturedFrame {
 public:
  FakeFrame(uint32_t width, uint32_t height, size_t pitch = 0);
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  Result<PixelView> read_pixels() override;

  // Fills the pixel (x, y) with r, g, b.
  void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b);
  void fill(uint8_t r, uint8_t g, uint8_t b);
  // Answer reads with this many bytes only.
  void truncate_to(size_t bytes) { visible_ = bytes; }
  void fail_reads(std::string error) { read_error_ = std::move(error); }
  int reads() const { return reads_.load(); }
  // Offers this frame as a still monitor's refresh (see CapturedFrame::unchanged).
  void set_unchanged(bool on) { unchanged_ = on; }
  bool unchanged() const override { return unchanged_; }
  void reuse_last() override { ++reuses_; }
  int reuses() const { return reuses_.load(); }

 private:
  uint32_t width_, height_;
  size_t pitch_;
  std::vector<uint8_t> bytes_;
  std::optional<size_t> visible_;
  std::optional<std::string> read_error_;
  std::atomic<int> reads_{0};
  std::atomic<int> reuses_{0};
  bool unchanged_ = false;
};

class RecordingControl final : public CaptureControl {
 public:
  void stop() override { ++stops; }
  int stops = 0;
};

class FakeMonitorSource final : public MonitorSource {
 public:
  Result<std::vector<DisplayMonitor>> list() override;
  void set(std::vector<DisplayMonitor> monitors);
  void fail_with(std::string error);

 private:
  std::mutex mutex_;
  std::vector<DisplayMonitor> monitors_;
  std::optional<std::string> error_;
};

class FakeScreenCapturer final : public ScreenCapturer {
 public:
  Result<Started> start(const DisplayMonitor& monitor, CallbackFactory make_callback) override;

  // The next starts fail with `error`.
  void fail_start(std::string error);
  // Worker frames: none (a still screen) or this frame every millisecond.
  void offer_no_frames();
  void offer(std::shared_ptr<FakeFrame> frame);
  // The captured monitor goes away: the running worker closes its capture.
  void close_monitor() { monitor_gone_->store(true); }
  // Starts wait inside start() until release_starts(), as a slow capture start would.
  void hold_starts();
  void release_starts();
  int starts() const { return starts_.load(); }
  std::optional<DisplayMonitor> last_monitor();

 private:
  std::mutex mutex_;
  std::optional<std::string> start_error_;
  std::shared_ptr<FakeFrame> frame_;
  std::shared_ptr<std::atomic<bool>> monitor_gone_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> starts_{0};
  std::optional<DisplayMonitor> last_monitor_;
  bool hold_ = false;
  std::condition_variable released_;
};

}  // namespace tessarin::testing
