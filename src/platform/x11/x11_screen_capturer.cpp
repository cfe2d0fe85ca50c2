// ScreenCapturer on X11. Each capture has a worker thread ("capture-worker") with its own X
// connection. A frame is offered only when the monitor's area changed since the last frame was
// taken, and always first at the start. While nothing is marked changed the worker sleeps on its
// X connection until the server sends something (a damage notice), a quit comes, or the next
// timed duty is due, so a still screen costs a few wake-ups a second. While the capture is marked
// changed it offers the frame every millisecond (fine enough that any frame-rate cap up to 60 is
// met within a millisecond). The mark stays until the callback has read a frame, so a change
// that comes while the callback's pacing turns frames away is delivered once the pacing lets one
// through, and the last picture of an animation is never lost. Without XDamage the area counts as
// changed at every tick; that stays cheap because the callback paces before it asks for pixels.
// A monitor that stays still is offered again once the refresh time has passed since the last
// frame taken, so that the far end never keeps a stale picture for longer than that.
// RandR sends no event when a user-defined monitor goes (Xvfb least of all), so the worker reads
// the monitor list (one round trip) about every 100 ms, right after a frame was taken so that the
// read never delays the next one; a monitor that left the list closes the capture, one that moved
// or changed size is followed and its new area counts as changed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/screen_capturer.h"
#include "platform/x11/randr_monitors.h"
#include "platform/x11/x_damage_watch.h"
#include "platform/x11/x_display.h"
#include "platform/x11/x_server_pixel_buffer.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;

constexpr auto kFrameTick = 1ms;
// The monitor list is read right after a frame was taken, when the next one is furthest away,
// about every 100 ms; after 200 ms it is read regardless.
constexpr auto kMonitorCheck = 100ms;
constexpr auto kMonitorCheckLatest = 200ms;

// The start outcome, handed from the worker to the thread that waits in start().
class StartSignal {
 public:
  void set(Status status) {
    {
      std::lock_guard lock(mutex_);
      if (status_) return;
      status_ = std::move(status);
    }
    changed_.notify_all();
  }
  Status wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return status_.has_value(); });
    return *status_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Status> status_;
};

class XFrame final : public CapturedFrame {
 public:
  explicit XFrame(XServerPixelBuffer& buffer) : buffer_(&buffer) {}
  void reset(XServerPixelBuffer& buffer) { buffer_ = &buffer; }
  uint32_t width() const override { return static_cast<uint32_t>(buffer_->rect().width); }
  uint32_t height() const override { return static_cast<uint32_t>(buffer_->rect().height); }
  Result<PixelView> read_pixels() override {
    read_ = true;
    return buffer_->read();
  }
  bool unchanged() const override { return unchanged_; }
  void reuse_last() override { read_ = true; }
  void set_unchanged(bool on) { unchanged_ = on; }
  // Whether the callback read the frame since the last call.
  bool take_read() { return std::exchange(read_, false); }

 private:
  XServerPixelBuffer* buffer_;
  bool read_ = false;
  bool unchanged_ = false;
};

struct WorkerArgs {
  DisplayMonitor monitor;
  ScreenCapturer::CallbackFactory make_callback;
  std::shared_ptr<std::atomic<bool>> halt;
  std::shared_ptr<LockedCallback> callback;
  std::shared_ptr<StartSignal> started;
  std::chrono::milliseconds still_refresh;
};

Status run_capture(WorkerArgs& args, CaptureWorker::Queue& queue) {
  // Whatever ends the worker before the capture runs, start() must learn of it.
  struct EndedEarly {
    StartSignal& signal;
    ~EndedEarly() { signal.set(fail("the capture worker ended before the capture ran")); }
  } ended_early{*args.started};

  auto display = XDisplay::open();
  if (!display) {
    args.started->set(fail(display.error()));
    return fail(display.error());
  }
  Display* dpy = display->get();
  auto buffer = XServerPixelBuffer::create(dpy, display->root(), args.monitor.rect);
  if (!buffer) {
    args.started->set(fail(buffer.error()));
    return fail(buffer.error());
  }
  XDamageWatch damage = XDamageWatch::create(dpy, display->root());
  {
    std::lock_guard lock(args.callback->mutex);
    args.callback->callback = args.make_callback();
  }
  args.started->set({});
  // Like a thread's message queue, ours exists only from here on; a stop arriving just before
  // finds none and tries again.
  queue.create();

  XFrame frame(*buffer);
  HaltControl control(*args.halt);
  CaptureCallback& callback = *args.callback->callback;
  auto last_monitor_check = std::chrono::steady_clock::now();
  bool frame_taken = false;
  bool changed = true;  // the first frame is always offered
  bool refresh_only = false;  // changed only because the still refresh is due
  auto last_taken = std::chrono::steady_clock::now();

  // How long the worker may sleep: a tick while a change waits to be taken (or without damage
  // reports), else until the still refresh or the latest monitor check is due.
  auto sleep_time = [&]() -> std::chrono::steady_clock::duration {
    if (changed || !damage.uses_damage()) return kFrameTick;
    const auto now = std::chrono::steady_clock::now();
    const auto until = std::min(last_taken + args.still_refresh, last_monitor_check + kMonitorCheckLatest);
    return std::max<std::chrono::steady_clock::duration>(until - now, std::chrono::steady_clock::duration::zero());
  };
  const int x_fd = ConnectionNumber(dpy);
  // Events already read into Xlib's queue do not make the connection readable: look first.
  auto wait = [&] {
    return XPending(dpy) > 0 ? queue.wait_for_quit(std::chrono::steady_clock::duration::zero())
                             : queue.wait_for_quit_or_input(x_fd, sleep_time());
  };

  while (!wait()) {
    if (display->lost()) return fail("the X connection was lost");
    if (args.halt->load()) {
      queue.post_quit();
      continue;
    }

    const auto since_check = std::chrono::steady_clock::now() - last_monitor_check;
    if ((frame_taken && since_check >= kMonitorCheck) || since_check >= kMonitorCheckLatest) {
      last_monitor_check = std::chrono::steady_clock::now();
      auto monitors = randr_monitor_areas(dpy, display->root());
      if (monitors) {
        auto it = std::find_if(monitors->begin(), monitors->end(),
                               [&](const auto& m) { return m.first == args.monitor.id; });
        if (it == monitors->end()) {
          args.halt->store(true);
          {
            std::lock_guard lock(args.callback->mutex);
            callback.on_capture_closed();
          }
          queue.post_quit();
          continue;
        }
        if (it->second != buffer->rect()) {
          auto moved = XServerPixelBuffer::create(dpy, display->root(), it->second);
          if (!moved) return fail(moved.error());
          *buffer = std::move(*moved);
          frame.reset(*buffer);
          changed = true;
          refresh_only = false;
        }
      }
    }

    // Damage is taken before the frame is offered: whatever the server reports later may be
    // newer than the frame's pixels and marks the capture changed again.
    if (damage.changed(buffer->rect())) {
      changed = true;
      refresh_only = false;
    }
    if (!changed && std::chrono::steady_clock::now() - last_taken >= args.still_refresh) {
      changed = true;
      // Without damage reports nothing says the pixels are those of the last frame.
      refresh_only = damage.uses_damage();
    }
    frame_taken = false;
    if (!changed) continue;
    frame.set_unchanged(refresh_only);

    Status handled;
    {
      std::lock_guard lock(args.callback->mutex);
      handled = callback.handle_frame(frame, control);
    }
    frame_taken = frame.take_read();
    if (frame_taken) {
      changed = false;
      refresh_only = false;
      last_taken = std::chrono::steady_clock::now();
    }
    if (!handled) return fail(fmt::format("帧处理失败：{}", handled.error()));
    if (args.halt->load()) queue.post_quit();
  }
  return {};
}

class X11ScreenCapturer final : public ScreenCapturer {
 public:
  explicit X11ScreenCapturer(std::chrono::milliseconds still_refresh) : still_refresh_(still_refresh) {}

  Result<Started> start(const DisplayMonitor& monitor, CallbackFactory make_callback) override {
    auto args = std::make_shared<WorkerArgs>(WorkerArgs{monitor, std::move(make_callback),
                                                        std::make_shared<std::atomic<bool>>(false),
                                                        std::make_shared<LockedCallback>(),
                                                        std::make_shared<StartSignal>(), still_refresh_});
    CaptureWorker worker = CaptureWorker::start(
        "capture-worker", [args](CaptureWorker::Queue& queue) { return run_capture(*args, queue); });
    if (Status started = args->started->wait(); !started) {
      (void)worker.join();
      return fail(started.error());
    }
    return Started{args->halt, args->callback, std::move(worker)};
  }

 private:
  std::chrono::milliseconds still_refresh_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> ScreenCapturer::create(std::chrono::milliseconds still_refresh) {
  return std::make_unique<X11ScreenCapturer>(still_refresh);
}

}  // namespace tessarin
