// The role of a screen capturer: capture one monitor on a worker thread of its own and hand every
// frame, one at a time, to a callback that the worker builds itself. The X11 implementation is
// made by ScreenCapturer::create(); tests use a fake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "platform/capture_worker.h"
#include "platform/display_monitor.h"

namespace tessarin {

// Frame pixels as the capturer holds them: 4 bytes per pixel in the order B, G, R, X, rows top
// to bottom, `row_pitch` bytes apart. Valid until the capturer's next frame.
struct PixelView {
  const uint8_t* data = nullptr;
  size_t size = 0;  // bytes readable from `data`
  size_t row_pitch = 0;
};

// One frame offered to the callback. Its pixels are read back only when asked for, so a frame
// the callback drops costs nothing but the call.
class CapturedFrame {
 public:
  virtual ~CapturedFrame() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual Result<PixelView> read_pixels() = 0;
  // Offered only because a still monitor's refresh is due: nothing changed since the last frame
  // the callback took, so its pixels are those of that frame.
  virtual bool unchanged() const { return false; }
  // The callback used what it made of the last frame instead of reading this one; the frame
  // counts as taken, as if read.
  virtual void reuse_last() {}
};

// Handed to the callback with each frame: stop() asks the capturer to end after this call.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  virtual void stop() = 0;
};

// The control a capturer's worker hands out: stop() raises the capture's halt flag
// (Started::halt), which the worker checks between frames.
class HaltControl final : public CaptureControl {
 public:
  explicit HaltControl(std::atomic<bool>& halt) : halt_(halt) {}
  void stop() override { halt_.store(true); }

 private:
  std::atomic<bool>& halt_;
};

// What the capturer calls on its worker thread, one call at a time, under the callback's lock.
class CaptureCallback {
 public:
  virtual ~CaptureCallback() = default;
  // An error ends the capture and becomes the worker's result.
  virtual Status handle_frame(CapturedFrame& frame, CaptureControl& control) = 0;
  // The captured monitor went away; no frame follows.
  virtual void on_capture_closed() = 0;
};

// The callback together with the lock through which the capturer calls it. Shared by the
// capturer's worker and the session that started it.
struct LockedCallback {
  std::mutex mutex;
  std::unique_ptr<CaptureCallback> callback;
};

class ScreenCapturer {
 public:
  using CallbackFactory = std::function<std::unique_ptr<CaptureCallback>()>;

  // A running capture.
  struct Started {
    std::shared_ptr<std::atomic<bool>> halt;  // once set, the worker ends the capture
    std::shared_ptr<LockedCallback> callback;
    CaptureWorker worker;
  };

  virtual ~ScreenCapturer() = default;

  // Starts capturing `monitor` on a new worker thread, which first builds the callback with
  // `make_callback`. Blocks until the capture runs or has failed to start; a failure is described
  // in the error.
  virtual Result<Started> start(const DisplayMonitor& monitor, CallbackFactory make_callback) = 0;

  // How long a still monitor goes without a frame before its picture is offered again. Frames
  // otherwise come only when something changed, so a frame lost further on (dropped by a video
  // encoder, skipped on a full channel) would leave the viewer's picture stale until the next
  // change; this bounds that at a small cost.
  static constexpr std::chrono::milliseconds kStillRefresh{1000};

  // The X11 capturer (own X connection per worker, MIT-SHM readback).
  static std::unique_ptr<ScreenCapturer> create(std::chrono::milliseconds still_refresh = kStillRefresh);
};

}  // namespace tessarin
