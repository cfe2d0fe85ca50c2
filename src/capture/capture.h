// Capture session control: at most one capture session runs at a time. start_capture starts a
// session thread that opens the monitor and runs the screen capturer until the session ends;
// the outcome reaches the pages as events ("capture-error" or "capture-stopped") on the sink the
// session was started with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/result.h"
#include "capture/capture_options.h"
#include "capture/frame_handler.h"
#include "context/app.h"
#include "context/command_args.h"
#include "h264/event_sink.h"
#include "platform/capture_worker.h"
#include "platform/display_monitor.h"
#include "platform/screen_capturer.h"

namespace tessarin {

// What the session slot holds while a session runs. Dropping it leaves the worker running
// (detached) until it ends by itself.
struct CaptureSessionHandle {
  std::shared_ptr<std::atomic<bool>> halt;  // shared with the capturer: set, and it ends the capture
  std::shared_ptr<LockedCallback> handler;
  std::optional<CaptureWorker> worker;
};

// The running session's handle. Locked only for a short look, take or store; a handle taken out
// is dropped after the lock is released.
class CaptureSessionSlot {
 public:
  std::optional<CaptureSessionHandle> take();
  // Stores `handle` and answers what was there before.
  std::optional<CaptureSessionHandle> store(CaptureSessionHandle handle);
  // Whether a handle is stored whose worker is still running.
  bool running() const;
  // The stored worker's halt flag and quit poster, to halt it without taking it out.
  std::optional<std::pair<std::shared_ptr<std::atomic<bool>>, CaptureWorker::QuitPoster>> halt_handles() const;

 private:
  mutable std::mutex mutex_;
  std::optional<CaptureSessionHandle> handle_;
};

// What sessions run on: the monitor list, the screen capturer and the frame handler's
// collaborators. The real backend is X11; tests swap in fakes.
struct CaptureBackend {
  std::shared_ptr<MonitorSource> monitors;
  std::shared_ptr<ScreenCapturer> capturer;
  FrameHandlerDeps handler_deps;
};

std::shared_ptr<CaptureBackend> capture_backend();
// Null puts the real backend back. Sessions keep the backend they started with.
void set_capture_backend(std::shared_ptr<CaptureBackend> backend);

// Capture sessions, one at a time: owns the session thread, the stop request that the session
// and its frame handler read, the running session's handle and the wait by which a stop learns
// that its session has ended. A start while a session runs is refused. A session captures the
// monitor the page chose (0 and 1: the one at the origin, N >= 2: the N-th listed) on the
// backend capture_backend() gave at its start. The thread of an ended session is joined by the
// next start, or when this object goes.
class CaptureSessions {
 public:
  CaptureSessions() = default;
  CaptureSessions(const CaptureSessions&) = delete;
  CaptureSessions& operator=(const CaptureSessions&) = delete;
  // Halts a session that still runs and waits for its thread.
  ~CaptureSessions();

  // Starts a session thread for `request`; "采集已经在运行中" while a session runs.
  Status start(CaptureRequest request);
  // Set while a session runs; cleared only when it has ended or its start failure was reported.
  bool running() const { return running_.load(); }

  // Asks the running session to end at its next frame or poll. A start clears the request.
  void request_stop() { stop_requested_.store(true); }
  void clear_stop_request() { stop_requested_.store(false); }
  bool stop_requested() const { return stop_requested_.load(); }

  // Requests a stop, halts the running session and answers once it has ended, so that a start
  // right after is accepted and no event of the session comes after the answer. A session that
  // has not ended within 5 seconds is a failed stop.
  Status stop();
  // Halts the running session's worker, if any, and waits for the worker, not for the session
  // thread; "停止采集失败：…" on failure.
  Status stop_active();

  // The running session's handle.
  CaptureSessionSlot& slot() { return slot_; }

 private:
  // The session thread's body.
  void run_session(CaptureRequest request, const CaptureBackend& backend);
  // A session that could not start: clears running, logs, emits "capture-error".
  void report_error(EventSink& events, const std::string& message);
  void notify_change();
  // Sleeps one poll period, or less when a stop or an end comes first.
  void wait_one_poll();

  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  CaptureSessionSlot slot_;
  // Wakes the session thread's poll early (a stop) and tells a stop that its session ended.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::mutex thread_mutex_;  // held while session_thread_ is replaced or joined
  std::thread session_thread_;
};

// The sessions the commands, the tray and the program's exit share.
CaptureSessions& capture_sessions();

// The commands, on capture_sessions().
Result<Json> start_capture(std::shared_ptr<EventSink> events, const ArgReader& args);
Json capture_running();
Result<Json> list_monitors();
Result<Json> stop_capture();

// Stops the running session of capture_sessions(), if any, and waits for its worker;
// "停止采集失败：…" on failure.
Status stop_active_capture();

}  // namespace tessarin
