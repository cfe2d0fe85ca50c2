#include "h264/h264_worker.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/named_thread.h"
#include "log/logger.h"

namespace tessarin {
namespace {

using namespace std::chrono_literals;

constexpr auto kWatchdog = 5s;
constexpr auto kRefeedInterval = 33ms;
constexpr uint32_t kMaxEncoderFps = 60;

// Logs, announces and flags a failure of the hardware path.
void fall_back(const H264WorkerArgs& args, const std::string& message) {
  logger::warn("capture", message);
  (void)args.events->emit("capture-m1", message);
  (void)args.events->emit("capture-h264-failed", message);
  args.failed->store(true);
}

}  // namespace

uint32_t h264_bitrate(uint32_t option, uint32_t width, uint32_t height, uint32_t fps) {
  if (option != 0) return option;
  // 128 bits: the product of three 32-bit values cannot overflow before the clamp.
  const unsigned __int128 bits = static_cast<unsigned __int128>(width) * height * fps * 15 / 100;
  return static_cast<uint32_t>(std::clamp<unsigned __int128>(bits, 2'000'000, 10'000'000));
}

void h264_worker_main(H264WorkerArgs args) {
  H264Clock& clock = *args.platform.clock;
  std::optional<H264Encoder> encoder;
  uint32_t encoder_width = 0, encoder_height = 0;
  H264Clock::TimePoint created_at{};
  std::optional<Nv12Frame> current, previous;
  // The frame kept for a repeat is replaced: its memory goes back to the handler.
  auto drop_previous = [&] {
    if (previous) args.latest->give_back(std::move(previous->pixels));
    previous.reset();
  };
  bool sent = false;
  H264Clock::TimePoint last_refeed = clock.now();

  auto idle = [&](std::chrono::milliseconds d) {
    clock.sleep_for(d);
    return !args.stop->load();
  };

  if (args.stop->load()) return;
  for (;;) {
    if (encoder && !sent && clock.now() - created_at >= kWatchdog) {
      fall_back(args, fmt::format("[M1] 硬件 H.264 编码器 {}s 内未吐出任何帧，判定不可用，降级软件 JPEG",
                                  std::chrono::duration_cast<std::chrono::seconds>(kWatchdog).count()));
      break;
    }

    // Marked before the take, so the frame handler never sees an empty slot and an idle worker
    // while a frame is on its way to the encoder.
    args.busy->store(true);
    if (auto taken = args.latest->take()) {
      drop_previous();
      current = std::move(taken);
    } else if (previous && args.repeat->exchange(false)) {
      // A still screen's refresh: the same picture once more, without a capture.
      current = std::move(previous);
      previous.reset();
    } else if (sent || !previous) {
      // Nothing to do until a frame, a repeat or a stop comes: block rather than poll, so a
      // still screen costs nothing here. The bound only limits what a lost notice could cost.
      args.busy->store(false);
      clock.sleep_until_woken(*args.wakeup, 250ms);
      if (args.stop->load()) break;
      continue;
    } else if (clock.now() - last_refeed >= kRefeedInterval) {
      // A still screen before the first unit: give the encoder the same picture again, so an
      // encoder that needs a few frames before it outputs still starts.
      last_refeed = clock.now();
      current = std::move(previous);
      previous.reset();
    } else {
      args.busy->store(false);
      if (!idle(2ms)) break;
      continue;
    }

    const uint32_t width = current->width, height = current->height;
    if (!encoder || width != encoder_width || height != encoder_height) {
      const uint32_t bitrate = h264_bitrate(args.bitrate, width, height, args.fps);
      // The frame rate the encoder is told stays within what the capture can deliver.
      const uint32_t frame_rate = std::clamp<uint32_t>(args.fps, 1, kMaxEncoderFps);
      auto made = H264Encoder::create(width, height, frame_rate, bitrate, args.platform);
      if (!made) {
        fall_back(args, fmt::format("[M1] 硬件 H.264 编码器创建失败，降级软件 JPEG：{}", made.error()));
        break;
      }
      encoder = std::move(*made);  // the older encoder goes only now
      encoder_width = width;
      encoder_height = height;
      created_at = clock.now();
      const std::string message = fmt::format("[M1] H.264 硬件编码器已创建（独立 MTA 线程）{}x{} @{}fps, 目标 {}bps",
                                              width, height, args.fps, bitrate);
      logger::info("capture", message);
      (void)args.events->emit("capture-m1", message);
      (void)args.events->emit("capture-h264-ready", Json());
    }

    auto unit = encoder->encode_nv12(current->pixels);
    if (!unit) {
      fall_back(args, fmt::format("[M1] encode_nv12 失败，降级软件 JPEG：{}", unit.error()));
      break;
    }
    if (!unit->empty()) {
      std::vector<uint8_t> message;
      message.reserve(unit->size() + 1);
      message.push_back(0x01);
      message.insert(message.end(), unit->begin(), unit->end());
      if (!args.on_frame->send(message)) {
        // The page is gone. The frame handler sees this flag and ends the session.
        args.channel_closed->store(true);
        break;
      }
      sent = true;
    }
    previous = std::move(current);
    current.reset();
    args.has_previous->store(true);
    args.busy->store(false);
    if (args.stop->load()) break;
  }
  args.busy->store(false);
  encoder.reset();
}

std::unique_ptr<H264WorkerPipeline> H264WorkerPipeline::start(EventSink& events, std::shared_ptr<Channel> on_frame,
                                                              uint32_t bitrate, uint32_t fps, H264Platform platform) {
  std::unique_ptr<H264WorkerPipeline> p(new H264WorkerPipeline());
  p->channel_ = on_frame;
  H264WorkerArgs args{.events = &events,
                      .stop = p->stop_,
                      .failed = p->failed_,
                      .channel_closed = p->channel_closed_,
                      .busy = p->busy_,
                      .repeat = p->repeat_,
                      .has_previous = p->has_previous_,
                      .wakeup = p->wakeup_,
                      .latest = p->latest_,
                      .on_frame = std::move(on_frame),
                      .bitrate = bitrate,
                      .fps = fps,
                      .platform = platform};
  try {
    p->worker_ = named_thread("h264-worker", [args = std::move(args)]() mutable { h264_worker_main(std::move(args)); });
  } catch (const std::system_error& e) {
    logger::warn("capture", fmt::format("无法启动 H.264 编码线程：{}", e.what()));
    return nullptr;
  }
  return p;
}

H264WorkerPipeline::~H264WorkerPipeline() { stop(); }

// A capture may overlap the encode of the frame before (at 1440p, capture and encode one after
// the other took longer than a frame interval), but only while the page keeps up: once the
// handler has found units waiting for the page since its last store, the next frame waits for
// the worker too, so a slow page gets one unit per take and not two.
bool H264WorkerPipeline::ready_for_frame() const {
  if (!latest_->empty()) return false;
  if (channel_->backlog() > 0) {
    saw_backlog_ = true;
    return false;
  }
  return !busy_->load() || page_keeps_up_;
}

bool H264WorkerPipeline::repeat_last() {
  if (!has_previous_->load()) return false;
  repeat_->store(true);
  wakeup_->notify();
  return true;
}

void H264WorkerPipeline::store_latest(std::vector<uint8_t> nv12, uint32_t width, uint32_t height) {
  page_keeps_up_ = !saw_backlog_;
  saw_backlog_ = false;
  latest_->store(Nv12Frame{std::move(nv12), width, height});
  wakeup_->notify();
}

void H264WorkerPipeline::stop() {
  stop_->store(true);
  wakeup_->notify();
  std::thread worker = std::move(worker_);
  if (worker.joinable()) worker.join();
}

}  // namespace tessarin
