#include "capture/frame_handler.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "h264/nv12.h"

namespace tessarin {
namespace {

uint8_t clamp_quality(uint8_t quality) { return quality == 0 ? 1 : quality > 100 ? 100 : quality; }

}  // namespace

namespace {

void bgrx_to_rgb_plain(const uint8_t* bgrx, size_t count, uint8_t* rgb) {
  for (size_t i = 0; i < count; ++i) {
    rgb[3 * i] = bgrx[4 * i + 2];
    rgb[3 * i + 1] = bgrx[4 * i + 1];
    rgb[3 * i + 2] = bgrx[4 * i];
  }
}

// Sixteen pixels per step: each 16-byte load of four pixels is shuffled into 12 bytes of R,G,B
// and four of those are packed into three 16-byte stores. More than twice the plain loop.
__attribute__((target("ssse3"))) void bgrx_to_rgb_ssse3(const uint8_t* bgrx, size_t count, uint8_t* rgb) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const uint8_t* s = bgrx + 4 * i;
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), order);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), order);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32)), order);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48)), order);
    uint8_t* out = rgb + 3 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  bgrx_to_rgb_plain(bgrx + 4 * i, count - i, rgb + 3 * i);
}

void bgrx_to_rgba_plain(const uint8_t* bgrx, size_t count, uint8_t* rgba) {
  for (size_t i = 0; i < count; ++i) {
    rgba[4 * i] = bgrx[4 * i + 2];
    rgba[4 * i + 1] = bgrx[4 * i + 1];
    rgba[4 * i + 2] = bgrx[4 * i];
    rgba[4 * i + 3] = 0xff;
  }
}

// Four pixels per shuffle, the fourth byte forced to 0xff. The compiler leaves the plain loop
// scalar: at 1920×1080 it took about 4 ms of every H.264 frame, the shuffle under one.
__attribute__((target("ssse3"))) void bgrx_to_rgba_ssse3(const uint8_t* bgrx, size_t count, uint8_t* rgba) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgrx + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * i), _mm_or_si128(_mm_shuffle_epi8(px, order), alpha));
  }
  bgrx_to_rgba_plain(bgrx + 4 * i, count - i, rgba + 4 * i);
}

}  // namespace

void bgrx_to_rgb(const uint8_t* bgrx, size_t count, uint8_t* rgb) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) bgrx_to_rgb_ssse3(bgrx, count, rgb);
  else bgrx_to_rgb_plain(bgrx, count, rgb);
}

void bgrx_to_rgba(const uint8_t* bgrx, size_t count, uint8_t* rgba) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) bgrx_to_rgba_ssse3(bgrx, count, rgba);
  else bgrx_to_rgba_plain(bgrx, count, rgba);
}

CaptureHandler::CaptureHandler(CaptureRequest request, const std::atomic<bool>& stop_requested, FrameHandlerDeps deps)
    : events_(request.events),
      stop_requested_(stop_requested),
      clock_(*deps.clock),
      pool_(*deps.pool),
      channel_(request.on_frame),
      pacer_(request.options.fps, deps.clock->now()),
      fit_box_(fit_box_from_target(request.options.target_width, request.options.target_height)),
      quality_(clamp_quality(request.options.quality)),
      resizer_(*deps.pool) {
  // The H.264 branch point: a session that asked for H.264 hands its frames to the encoder
  // worker when one can be started, and makes JPEG frames otherwise.
  if (request.use_hw && deps.start_h264) h264_ = deps.start_h264(request);
  h264_active_ = h264_ != nullptr;
  row_buffer_.reserve(kRowBufferCapacity);
}

CaptureHandler::~CaptureHandler() {
  if (h264_) h264_->stop();
}

Result<std::span<const uint8_t>> CaptureHandler::read_back(CapturedFrame& frame, uint32_t width, uint32_t height) {
  auto view = frame.read_pixels();
  if (!view) return fail(view.error());
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  if (view->row_pitch == row_bytes || view->row_pitch < row_bytes ||
      view->size < (height - 1) * view->row_pitch + row_bytes)
    return std::span<const uint8_t>(view->data, view->size);

  const size_t needed = row_bytes * height;
  if (row_buffer_.size() < needed) row_buffer_.resize(needed);
  const uint8_t* src = view->data;
  const size_t pitch = view->row_pitch;
  uint8_t* dst = row_buffer_.data();
  pool_.parallel_for(height, 16, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) std::memcpy(dst + y * row_bytes, src + y * pitch, row_bytes);
  });
  return std::span<const uint8_t>(row_buffer_.data(), needed);
}

Status CaptureHandler::handle_frame(CapturedFrame& frame, CaptureControl& control) {
  if (stop_requested_.load()) {
    control.stop();
    return {};
  }
  const auto arrival = clock_.now();
  if (!pacer_.due(arrival)) return {};
  const uint32_t width = frame.width(), height = frame.height();
  if (width == 0 || height == 0) return {};
  // Nothing is read or encoded while the consumer has not taken the last picture: the frame
  // stays unread, so the capturer offers it again, and the picture made once the consumer is
  // ready is the newest one.
  // A worker that ended with its channel may leave a frame in its slot that nobody will take;
  // the session ends here rather than wait for a consumer that is gone.
  if (h264_active_ && h264_ && !h264_->failed() && h264_->ended_without_failure()) {
    control.stop();
    return {};
  }
  if (!consumer_ready()) return {};
  // A still screen's refresh goes the cheapest way: the last JPEG sent again as it is, or the
  // worker's last frame encoded once more (a unit of skipped blocks); nothing is captured.
  if (frame.unchanged() && first_frame_seen_) {
    const bool h264 = h264_active_ && h264_ && !h264_->failed();
    if (h264 ? h264_->repeat_last() : !last_jpeg_.empty()) {
      frame.reuse_last();
      pacer_.accept(arrival);
      if (!h264 && !channel_->send(last_jpeg_)) control.stop();
      return {};
    }
  }

  if (h264_active_ && h264_ && h264_->failed()) h264_active_ = false;
  if (h264_active_ && h264_) return hand_to_h264(frame, width, height, arrival, control);

  StageTimes times;
  const auto copy_start = clock_.now();
  auto pixels = read_back(frame, width, height);
  if (!pixels) return fail(pixels.error());
  times.copy = to_milliseconds(clock_.now() - copy_start);
  announce_first_frame(width, height);

  const uint64_t needed = uint64_t{width} * height * 4;
  if (pixels->size() < needed)
    return fail(fmt::format("像素数据长度不足：期望至少 {} 字节，实际 {} 字节", needed, pixels->size()));
  return encode_and_send(*pixels, width, height, arrival, times, control);
}

void CaptureHandler::announce_first_frame(uint32_t width, uint32_t height) {
  if (first_frame_seen_) return;
  first_frame_seen_ = true;
  (void)events_->emit("capture-first-frame", fmt::format("{}x{}", width, height));
}

Status CaptureHandler::hand_to_h264(CapturedFrame& frame, uint32_t width, uint32_t height,
                                    MonotonicClock::time_point arrival, CaptureControl& control) {
  auto view = frame.read_pixels();
  if (!view) return fail(view.error());
  const size_t row_bytes = size_t{width} * 4;
  const size_t pitch = view->row_pitch < row_bytes ? row_bytes : view->row_pitch;
  const size_t needed = (height - 1) * pitch + row_bytes;
  if (view->size < needed)
    return fail(fmt::format("像素数据长度不足：期望至少 {} 字节，实际 {} 字节", needed, view->size));
  announce_first_frame(width, height);
  // Straight from the capturer's memory into NV12, in memory the worker has finished with: an
  // R,G,B,A copy between (a fresh, zero-filled 8 MB block per 1080p frame, written and read
  // once more by the conversion) cost more CPU than the conversion itself.
  std::vector<uint8_t> nv12 = h264_->spare_memory();
  nv12.resize(nv12_size(width, height));
  bgrx_to_nv12(view->data, pitch, width, height, nv12);
  h264_->store_latest(std::move(nv12), width, height);
  pacer_.accept(arrival);
  // The worker stops silently when its channel is gone; nobody would end the session then.
  if (h264_->ended_without_failure()) control.stop();
  return {};
}

Status CaptureHandler::encode_and_send(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                       MonotonicClock::time_point arrival, StageTimes& times,
                                       CaptureControl& control) {
  const size_t count = size_t{width} * height;

  auto start = clock_.now();
  try {
    rgb_.resize(count * 3);
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("无法按 {}x{} 组装 RGB 图像", width, height));
  }
  // Rows in parallel: at native size this pass is most of what the path adds to the encoder.
  const uint8_t* bgrx = pixels.data();
  uint8_t* rgb = rgb_.data();
  pool_.parallel_for(height, 64, [&](size_t begin, size_t end) {
    bgrx_to_rgb(bgrx + begin * width * 4, (end - begin) * width, rgb + begin * width * 3);
  });
  auto stop = clock_.now();
  times.to_rgb = to_milliseconds(stop - start);

  start = stop;
  const uint8_t* image = rgb_.data();
  FrameSize size{width, height};
  if (auto reduced = reduced_size(width, height, fit_box_)) {
    reduced_.resize(size_t{reduced->width} * reduced->height * 3);
    resizer_.resize(rgb_.data(), width, height, reduced_.data(), reduced->width, reduced->height);
    image = reduced_.data();
    size = *reduced;
  }
  stop = clock_.now();
  times.downscale = to_milliseconds(stop - start);

  start = stop;
  auto jpeg = jpeg_.encode_rgb(image, size.width, size.height, quality_);
  if (!jpeg) return fail(fmt::format("JPEG 编码失败：{}", jpeg.error()));
  stop = clock_.now();
  times.jpeg = to_milliseconds(stop - start);

  pacer_.accept(arrival);

  start = stop;
  const bool sent = channel_->send(*jpeg).has_value();
  last_jpeg_.assign(jpeg->begin(), jpeg->end());
  times.send = to_milliseconds(clock_.now() - start);

  if (auto summary = timings_.add(times)) report(*summary);
  if (!sent) control.stop();
  return {};
}

bool CaptureHandler::consumer_ready() const {
  if (h264_active_ && h264_ && !h264_->failed()) return h264_->ready_for_frame();
  return channel_->backlog() == 0;
}

void CaptureHandler::report(const std::string& summary) {
  try {
    fmt::print(stdout, "[PERF] {}\n", summary);
    std::fflush(stdout);
  } catch (...) {
    // A process without a usable standard output loses the line.
  }
  (void)events_->emit("capture-perf", summary);
}

void CaptureHandler::on_capture_closed() {
  std::unique_ptr<H264Pipeline> pipeline = std::move(h264_);
  if (pipeline) pipeline->stop();
}

}  // namespace tessarin
