// CaptureHandler: what a capture session does with each frame. It paces frames to the session's
// frame rate before any pixel is read, announces the first frame, and then either hands the
// frame to the session's H.264 worker in NV12 (while that runs) or makes a JPEG itself: B,G,R,X to RGB,
// a Lanczos3 reduction when the frame is larger than the fit box, TurboJPEG, one message on the
// page's `onFrame` channel. Stage timings of the JPEG path are reported every 30 frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "capture/capture_options.h"
#include "capture/fit_box.h"
#include "capture/frame_pacer.h"
#include "capture/frame_timings.h"
#include "capture/jpeg_encoder.h"
#include "capture/lanczos.h"
#include "capture/row_pool.h"
#include "context/app.h"
#include "h264/event_sink.h"
#include "h264/h264_pipeline.h"
#include "platform/screen_capturer.h"

namespace tessarin {

// A capture as the page asked for it, handed by its session to the frame handler: the options as
// the page sent them, where its frames and its events go.
struct CaptureRequest {
  CaptureOptions options;
  bool use_hw = false;  // H.264 asked for
  std::shared_ptr<Channel> on_frame;
  std::shared_ptr<EventSink> events;
};

// Starts the encoder worker of a session in H.264 mode.
using H264PipelineStarter = std::function<std::unique_ptr<H264Pipeline>(const CaptureRequest&)>;

// The handler's collaborators; the defaults are the real ones.
struct FrameHandlerDeps {
  MonotonicClock* clock = &MonotonicClock::system();
  RowPool* pool = &RowPool::shared();
  // Starts the H.264 encoder worker of a session that asked for it. Empty while the program has
  // no such worker: such a session sends JPEG frames, which the page takes as the hardware path
  // being unavailable.
  H264PipelineStarter start_h264;
};

class CaptureHandler final : public CaptureCallback {
 public:
  static constexpr size_t kRowBufferCapacity = 1920 * 1080 * 4;

  // `stop_requested` is the session's stop request, read at every frame.
  CaptureHandler(CaptureRequest request, const std::atomic<bool>& stop_requested, FrameHandlerDeps deps = {});
  ~CaptureHandler() override;

  Status handle_frame(CapturedFrame& frame, CaptureControl& control) override;
  void on_capture_closed() override;

  bool h264_active() const { return h264_active_; }
  std::chrono::milliseconds min_interval() const { return pacer_.min_interval(); }
  FrameSize fit_box() const { return fit_box_; }
  int quality() const { return quality_; }

 private:
  // Tightly packed B,G,R,X pixels of the frame: the capturer's own memory when its rows are
  // tight, otherwise the row buffer.
  Result<std::span<const uint8_t>> read_back(CapturedFrame& frame, uint32_t width, uint32_t height);
  void announce_first_frame(uint32_t width, uint32_t height);
  // The frame in NV12 to the H.264 worker's slot.
  Status hand_to_h264(CapturedFrame& frame, uint32_t width, uint32_t height, MonotonicClock::time_point arrival,
                      CaptureControl& control);
  Status encode_and_send(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                         MonotonicClock::time_point arrival, StageTimes& times, CaptureControl& control);
  void report(const std::string& summary);
  // Whether the road a frame would take now can take one: the page's channel has no backlog
  // (JPEG), or the H.264 worker is idle with an empty slot and a drained channel.
  bool consumer_ready() const;

  std::shared_ptr<EventSink> events_;
  const std::atomic<bool>& stop_requested_;
  MonotonicClock& clock_;
  RowPool& pool_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<H264Pipeline> h264_;
  FramePacer pacer_;
  FrameSize fit_box_;
  int quality_;
  bool h264_active_ = false;
  bool first_frame_seen_ = false;
  FrameTimings timings_;

  std::vector<uint8_t> row_buffer_;  // rows of frames whose rows are longer than their pixels
  std::vector<uint8_t> rgb_;
  std::vector<uint8_t> reduced_;
  std::vector<uint8_t> last_jpeg_;  // the last JPEG sent, for a still screen's refresh
  LanczosResizer resizer_;
  JpegEncoder jpeg_;
};

// B,G,R,X pixels to R,G,B (serial; the caller's buffer holds count × 3 bytes).
void bgrx_to_rgb(const uint8_t* bgrx, size_t count, uint8_t* rgb);
// B,G,R,X pixels to R,G,B,A with A = 0xff (serial; the caller's buffer holds count × 4 bytes).
void bgrx_to_rgba(const uint8_t* bgrx, size_t count, uint8_t* rgba);

}  // namespace tessarin
