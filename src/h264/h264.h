// One H.264 encoder transform driven for the encoder worker: finds the first hardware transform
// that takes NV12 and gives H.264, negotiates a low-latency stream, takes each frame in NV12 (or
// converts an RGBA one) and collects the encoded access unit, from a synchronous transform at once or from an
// asynchronous one by polling its event queue. Units come back in Annex-B form, with the
// stream's SPS/PPS put in front of IDR units while the transform delivers them only out of band.
// Created, used and released on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "h264/h264_clock.h"
#include "platform/media/media_runtime.h"

namespace tessarin {

// What an encoder runs on: the media runtime and the clock of its waits.
struct H264Platform {
  media::MediaRuntime* runtime = nullptr;
  H264Clock* clock = nullptr;

  static H264Platform system();
};

class H264Encoder {
 public:
  // The encoder for width × height frames; frame_rate is at least 1, bitrate in bits per second.
  // Failures are the texts the worker shows; nothing obtained is kept.
  static Result<H264Encoder> create(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bitrate,
                                    H264Platform platform = H264Platform::system());

  H264Encoder(H264Encoder&& other) noexcept;
  H264Encoder& operator=(H264Encoder&& other) noexcept;
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;
  // Ends the stream and shuts the runtime down for this encoder.
  ~H264Encoder();

  // Encodes one RGBA8 frame of the encoder's width and height; answers one access unit in
  // Annex-B form, empty when the transform has given nothing for it (yet).
  Result<std::vector<uint8_t>> encode_rgb(std::span<const uint8_t> pixels);

  // The same for a frame already in NV12 of the encode size (nv12_size(width, height) bytes).
  // The frame's memory is lent to the transform, not copied; `nv12` holds the same picture again
  // when this returns.
  Result<std::vector<uint8_t>> encode_nv12(std::vector<uint8_t>& nv12);

  // Collects whatever the transform has ready, appending it to `out`.
  Status drain_output(std::vector<uint8_t>& out);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t encode_width() const { return encode_width_; }
  uint32_t encode_height() const { return encode_height_; }
  uint64_t frame_index() const { return frame_index_; }
  uint64_t frame_duration() const { return frame_duration_; }
  bool asynchronous() const { return async_; }
  bool has_produced() const { return has_produced_; }
  uint32_t pending_outputs() const { return pending_outputs_; }
  uint8_t output_sample_mode() const { return output_sample_mode_; }
  uint32_t output_buffer_size() const { return output_buffer_size_; }
  const std::optional<std::vector<uint8_t>>& sequence_header() const { return sequence_header_; }

 private:
  H264Encoder() = default;
  void release();
  // One frame through the transform, `fill` writing its NV12 picture into the input sample.
  // `picture`, when given, already holds the frame and `fill` is not used.
  Result<std::vector<uint8_t>> encode_with(const std::function<void(std::span<uint8_t>)>& fill,
                                           std::shared_ptr<media::MediaBuffer> picture = nullptr);
  Result<std::vector<uint8_t>> encode_frame(const std::function<void(std::span<uint8_t>)>& fill,
                                            std::shared_ptr<media::MediaBuffer> picture);
  // The input buffer, its picture written, through the transform.
  Result<std::vector<uint8_t>> submit(std::shared_ptr<media::MediaBuffer> buffer);

  // Polls for up to 2 ms until the transform asks for input (or says anything that decides).
  void wait_need_input();
  // Polls for up to `limit` until the transform has output; true when it has.
  bool wait_output_event(std::chrono::milliseconds limit);
  // Drain of step "collect": drain, and for the first frames an explicit drain command.
  Status collect(std::vector<uint8_t>& out);

  media::MediaRuntime* runtime_ = nullptr;
  H264Clock* clock_ = nullptr;

  std::optional<std::vector<uint8_t>> sequence_header_;  // SPS/PPS from the output type
  std::shared_ptr<media::Transform> transform_;
  std::shared_ptr<media::MediaBuffer> input_buffer_;     // the last input's memory, reused when free
  std::shared_ptr<media::MediaBuffer> output_buffer_;    // the same for the output
  uint64_t frame_index_ = 0;                             // frames accepted by process_input
  uint64_t frame_duration_ = 0;                          // 100 ns units
  std::shared_ptr<media::EventGenerator> event_generator_;  // asynchronous transforms only
  uint32_t encode_width_ = 0, encode_height_ = 0;
  uint32_t width_ = 0, height_ = 0;
  uint32_t frame_rate_ = 1;
  uint32_t output_buffer_size_ = 0;
  uint32_t output_alignment_ = 1;                        // only reported
  uint32_t pending_outputs_ = 0;                         // have-output events not served yet
  bool com_initialised_ = false;
  bool first_output_reported_ = false;
  bool async_ = false;
  bool has_produced_ = false;
  uint8_t output_sample_mode_ = 0;  // 0 unknown, 1 transform provides samples, 2 we provide them
  bool runtime_started_ = false;    // this object owes the runtime a shutdown
};

}  // namespace tessarin
