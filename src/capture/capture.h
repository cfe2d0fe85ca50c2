// Capture session control: at most one capture session runs at a time. start_capture starts a
// session thread that opens the monitor and runs the screen capturer until the session ends;
// the outcome reaches the pages as events ("capture-error" or "capture-stopped") on the sink the
// session was started with.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// Set while a session runs; cleared only when it has ended or its start failure was reported.
inline std::atomic<bool> CAPTURE_RUNNING{false};
// Asks the running session to end at its next frame or poll.
inline std::atomic<bool> STOP_REQUESTED{false};

// What CAPTURE_SESSION holds while a session runs. Dropping it leaves the worker running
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

inline CaptureSessionSlot CAPTURE_SESSION;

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

// The commands.
Result<Json> start_capture(std::shared_ptr<EventSink> events, const ArgReader& args);
Json capture_running();
Result<Json> list_monitors();
Result<Json> stop_capture();

// The session thread's body.
void capture_thread_main(CaptureRequest request, std::shared_ptr<CaptureBackend> backend);
// A session that could not start: clears CAPTURE_RUNNING, logs, emits "capture-error".
void report_capture_error(EventSink& events, const std::string& message);
// Stops the running session, if any, and waits for its worker; "停止采集失败：…" on failure.
Status stop_active_capture();

}  // namespace tessarin
