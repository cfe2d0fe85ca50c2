#include "capture/capture.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/named_thread.h"
#include "h264/h264_worker.h"
#include "log/crash.h"
#include "log/logger.h"
#include "platform/captured_monitor.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;

constexpr auto kSessionPoll = 100ms;
// How long stop_capture waits for the session it stopped to end. A session that is still
// starting its capturer ends once the start is through; a capturer stuck longer than this is
// reported as a failed stop.
constexpr auto kStopWait = 5s;

std::mutex backend_mutex;
std::shared_ptr<CaptureBackend> backend_override;

// The starter the capture sessions use: the worker over this machine's hardware encoders.
std::unique_ptr<H264Pipeline> start_h264_pipeline(const CaptureRequest& request) {
  return H264WorkerPipeline::start(*request.events, request.on_frame, request.options.bitrate, request.options.fps);
}

std::shared_ptr<CaptureBackend> real_backend() {
  static const std::shared_ptr<CaptureBackend> backend = [] {
    auto b = std::make_shared<CaptureBackend>();
    b->monitors = MonitorSource::create();
    b->capturer = ScreenCapturer::create();
    b->handler_deps.start_h264 = start_h264_pipeline;
    return b;
  }();
  return backend;
}

// Posts a quit to a worker until it is posted or the worker has finished. A worker that has not
// made its queue yet is given the processor and asked again.
void post_quit_until_taken(const CaptureWorker::QuitPoster& poster) {
  while (poster.post_quit() == CaptureWorker::Post::QueueMissing) std::this_thread::yield();
}

}  // namespace

std::optional<CaptureSessionHandle> CaptureSessionSlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(handle_, std::nullopt);
}

std::optional<CaptureSessionHandle> CaptureSessionSlot::store(CaptureSessionHandle handle) {
  std::lock_guard lock(mutex_);
  return std::exchange(handle_, std::move(handle));
}

bool CaptureSessionSlot::running() const {
  std::lock_guard lock(mutex_);
  return handle_ && handle_->worker && !handle_->worker->finished();
}

std::optional<std::pair<std::shared_ptr<std::atomic<bool>>, CaptureWorker::QuitPoster>>
CaptureSessionSlot::halt_handles() const {
  std::lock_guard lock(mutex_);
  if (!handle_ || !handle_->worker) return std::nullopt;
  return std::pair{handle_->halt, handle_->worker->quit_poster()};
}

CaptureSessions& capture_sessions() {
  static CaptureSessions sessions;
  return sessions;
}

std::shared_ptr<CaptureBackend> capture_backend() {
  std::lock_guard lock(backend_mutex);
  return backend_override ? backend_override : real_backend();
}

void set_capture_backend(std::shared_ptr<CaptureBackend> backend) {
  std::lock_guard lock(backend_mutex);
  backend_override = std::move(backend);
}

CaptureSessions::~CaptureSessions() {
  request_stop();
  (void)stop_active();
  notify_change();
  std::lock_guard lock(thread_mutex_);
  if (session_thread_.joinable()) session_thread_.join();
}

Status CaptureSessions::start(CaptureRequest request) {
  std::lock_guard lock(thread_mutex_);
  if (running_.load()) return fail("采集已经在运行中");
  // The session before has cleared running: its thread has at most its last report to finish.
  if (session_thread_.joinable()) session_thread_.join();
  stop_requested_.store(false);
  running_.store(true);

  try {
    session_thread_ = named_thread("capture-session", [this, request = std::move(request),
                                                       backend = capture_backend()]() mutable {
      run_session(std::move(request), *backend);
    });
  } catch (const std::system_error& e) {
    fatal(fmt::format("cannot start the capture session thread: {}", e.what()));
  }
  return {};
}

Status CaptureSessions::stop() {
  request_stop();
  notify_change();
  const Status stopped = stop_active();
  std::unique_lock lock(mutex_);
  const bool ended = changed_.wait_for(lock, kStopWait, [this] { return !running_.load(); });
  lock.unlock();
  if (!stopped) return stopped;
  if (!ended) return fail(fmt::format("停止采集失败：采集在 {} 秒内没有结束", kStopWait.count()));
  return {};
}

Status CaptureSessions::stop_active() {
  std::optional<CaptureSessionHandle> handle = slot_.take();
  if (!handle) return {};
  handle->halt->store(true);
  if (!handle->worker) return fail("停止采集失败：Thread handle is taken out of the struct");
  post_quit_until_taken(handle->worker->quit_poster());
  const Status joined = handle->worker->join();
  notify_change();  // the session thread finds the handle gone without waiting out its poll
  if (!joined) return fail(fmt::format("停止采集失败：{}", joined.error()));
  return {};
}

void CaptureSessions::notify_change() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void CaptureSessions::wait_one_poll() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kSessionPoll);
}

void CaptureSessions::report_error(EventSink& events, const std::string& message) {
  running_.store(false);
  notify_change();
  logger::error("capture", message);
  (void)events.emit("capture-error", message);
}

Result<Json> start_capture(std::shared_ptr<EventSink> events, const ArgReader& args) {
  auto on_frame = args.channel("onFrame");
  if (!on_frame) return fail(on_frame.error());
  auto options = read_capture_options(args);
  if (!options) return fail(options.error());
  auto use_hw = args.optional_boolean("useHw");
  if (!use_hw) return fail(use_hw.error());

  const Status started = capture_sessions().start(CaptureRequest{
      .options = *options, .use_hw = use_hw->value_or(false), .on_frame = std::move(*on_frame), .events = std::move(events)});
  if (!started) return fail(started.error());
  return Json();
}

Json capture_running() { return Json(capture_sessions().running()); }

Result<Json> list_monitors() {
  auto monitors = capture_backend()->monitors->list();
  if (!monitors) return fail(fmt::format("枚举显示器失败：A Windows API call failed: {}", monitors.error()));
  const auto primary = monitor_at_origin(*monitors);
  Json out = Json::array();
  for (size_t i = 0; i < monitors->size(); ++i) {
    const DisplayMonitor& m = (*monitors)[i];
    const uint64_t index = i + 1;
    out.push_back(Json{{"index", index},
                       {"name", m.friendly_name.value_or(fmt::format("显示器 {}", index))},
                       {"width", m.mode_width},
                       {"height", m.mode_height},
                       {"primary", primary && primary->id == m.id}});
  }
  return out;
}

Result<Json> stop_capture() {
  if (const Status stopped = capture_sessions().stop(); !stopped) return fail(stopped.error());
  return Json();
}

Status stop_active_capture() { return capture_sessions().stop_active(); }

void CaptureSessions::run_session(CaptureRequest request, const CaptureBackend& backend) {
  EventSink& events = *request.events;
  const CaptureOptions& options = request.options;

  // 1. The monitor: 0 and 1 mean the one at the origin, N >= 2 the N-th listed.
  auto monitors = backend.monitors->list();
  if (!monitors) {
    report_error(events, fmt::format("找不到可用的显示器：A Windows API call failed: {}", monitors.error()));
    return;
  }
  std::optional<DisplayMonitor> monitor;
  if (options.monitor_index <= 1) monitor = monitor_at_origin(*monitors);
  else if (options.monitor_index <= monitors->size()) monitor = (*monitors)[options.monitor_index - 1];
  if (!monitor) {
    report_error(events, "找不到可用的显示器：Failed to find the specified monitor.");
    return;
  }

  // 2. Where pointer positions map to from now on.
  CapturedMonitorRect::set(monitor->rect);

  // 3. A handle left from an earlier session is let go.
  (void)slot_.take();

  // 4. Start the capturer; its worker builds the frame handler.
  FrameHandlerDeps deps = backend.handler_deps;
  auto started = backend.capturer->start(*monitor, [this, request, deps]() -> std::unique_ptr<CaptureCallback> {
    return std::make_unique<CaptureHandler>(request, stop_requested_, deps);
  });
  // The channel now belongs to the handler alone, so it goes when the session's handler goes.
  // The session only watches it: on a still screen no send would find out that it is gone.
  std::weak_ptr<Channel> watched = request.on_frame;
  request.on_frame.reset();

  // 5. The capture did not start.
  if (!started) {
    report_error(events, fmt::format("采集异常结束：{}", started.error()));
    return;
  }

  // 6. The session is running.
  (void)slot_.store(
      CaptureSessionHandle{std::move(started->halt), std::move(started->callback), std::move(started->worker)});

  // 7. Wait for the worker to end or the handle to be taken. A stop asked for before the handle
  // was stored, and a page that went away, are honoured here too, so neither depends on a frame
  // arriving.
  auto page_gone = [&watched] {
    auto channel = watched.lock();
    return channel && !channel->is_open();
  };
  bool halted = false;
  while (slot_.running()) {
    if (!halted && (stop_requested_.load() || page_gone())) {
      if (auto handles = slot_.halt_handles()) {
        handles->first->store(true);
        post_quit_until_taken(handles->second);
      }
      halted = true;
    }
    wait_one_poll();
  }

  // 8. The end. The event goes out before the running flag drops, so that a stop that waited for
  // the end has seen this session's last event before it answers.
  (void)slot_.take();
  (void)events.emit("capture-stopped", Json());
  running_.store(false);
  notify_change();
}

}  // namespace tessarin
