// The H.264 encoder worker of a capture session: one thread that takes the newest frame from
// the session's LatestFrame, encodes it with a hardware H.264 encoder and sends each unit to the
// page as 0x01 + Annex-B. It owns the encoder's whole life: created on the first frame, created
// anew when the frame size changes (the old one released only once the new one exists), and
// watched: creation failure, encoding failure or 5 seconds without any unit make it announce
// the failure, set the failed flag and end, and the frame handler carries on in JPEG.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "context/app.h"
#include "h264/event_sink.h"
#include "h264/h264.h"
#include "h264/h264_pipeline.h"
#include "h264/latest_frame.h"

namespace tessarin {

// What the worker gets, moved into its thread.
struct H264WorkerArgs {
  EventSink* events = nullptr;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> failed;
  // Set when a send on the channel failed: the page is gone and the worker has ended.
  std::shared_ptr<std::atomic<bool>> channel_closed;
  // Set while the worker holds a frame it has taken and not finished with.
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  // Set by the frame handler: encode the previous frame again; cleared by the worker when it does.
  std::shared_ptr<std::atomic<bool>> repeat = std::make_shared<std::atomic<bool>>(false);
  // Set by the worker once it holds a previous frame.
  std::shared_ptr<std::atomic<bool>> has_previous = std::make_shared<std::atomic<bool>>(false);
  // Notified with every store, repeat and stop, so the idle worker need not poll.
  std::shared_ptr<WorkerWakeup> wakeup = std::make_shared<WorkerWakeup>();
  std::shared_ptr<LatestFrame> latest;
  std::shared_ptr<Channel> on_frame;
  uint32_t bitrate = 0;  // bits per second, 0 = automatic
  uint32_t fps = 0;      // as the page passed it
  H264Platform platform = H264Platform::system();
};

// The thread body.
void h264_worker_main(H264WorkerArgs args);

// The encoder's bitrate: a non-zero option unchanged, otherwise 15 % of width × height × fps
// bits per second, clamped to 2,000,000 .. 10,000,000.
uint32_t h264_bitrate(uint32_t option, uint32_t width, uint32_t height, uint32_t fps);

// The frame handler's side of a running worker.
class H264WorkerPipeline final : public H264Pipeline {
 public:
  // Starts the worker thread; null when the thread cannot be started (the session then stays
  // in JPEG).
  // `events` outlives the pipeline.
  static std::unique_ptr<H264WorkerPipeline> start(EventSink& events, std::shared_ptr<Channel> on_frame,
                                                   uint32_t bitrate, uint32_t fps,
                                                   H264Platform platform = H264Platform::system());
  ~H264WorkerPipeline() override;

  bool failed() const override { return failed_->load(); }
  bool ended_without_failure() const override { return channel_closed_->load(); }
  bool ready_for_frame() const override;
  bool repeat_last() override;
  void store_latest(std::vector<uint8_t> nv12, uint32_t width, uint32_t height) override;
  std::vector<uint8_t> spare_memory() override { return latest_->take_spare(); }
  void stop() override;

 private:
  H264WorkerPipeline() = default;

  std::shared_ptr<LatestFrame> latest_ = std::make_shared<LatestFrame>();
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> channel_closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> repeat_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> has_previous_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<WorkerWakeup> wakeup_ = std::make_shared<WorkerWakeup>();
  std::shared_ptr<Channel> channel_;
  std::thread worker_;  // joined (and left empty) by stop()
  // The frame handler's view of the page, on the handler's thread only: units were found
  // waiting since the last store, and whether none were between the two stores before.
  mutable bool saw_backlog_ = false;
  bool page_keeps_up_ = true;
};

}  // namespace tessarin
