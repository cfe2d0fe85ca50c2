/*
 * Drives a hardware H.264 transform through the media runtime. create runs numbered steps, from
 * COM and runtime start-up through enumeration, activation, attributes and media types to start of
 * stream, holding each object in Creation so an early return releases it, then moves them into the
 * encoder. Each encode call fills or wraps one NV12 buffer, submits it as a timed sample, and
 * collects output at once or, for asynchronous transforms, by polling events, returning Annex-B
 * bytes. Buffers are reused while nothing else holds them, pending_outputs_ carries HaveOutput
 * events into drain_output, and release ends the stream and undoes start-up.
 */
#include "h264/h264.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "h264/annexb.h"
#include "h264/h264_diag.h"
#include "h264/nv12.h"

namespace tessarin {

using namespace media;

namespace {

// Floor for the output buffer size the transform reports, so a reported size of 0 still yields a
// 64 KiB buffer.
constexpr uint32_t kMinOutputBuffer = 65536;
// Bounds one drain to 64 ProcessOutput calls, stream changes included, so a transform that keeps
// producing cannot hold a frame forever.
constexpr int kMaxDrainPasses = 64;
// H.264 NAL unit types: 5 is a coded slice of an IDR picture, 7 a sequence parameter set.
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
// Largest sequence header blob taken from a changed output type; larger or empty blobs are
// ignored.
constexpr uint32_t kMaxSequenceHeader = 4095;

// "{step}：{error}" with the error written as description and code.
std::string step_failed(std::string_view step, const MediaError& e) {
  return fmt::format("{}：{}", step, describe(e));
}

// A call that succeeded without giving its object counts as failed with code 0.
const MediaError kNoObject{hr::Ok, {}};

// Event-level lines are written only when H.264 debugging is on, unlike the direct m1_line calls
// elsewhere.
void trace(std::string_view text) {
  if (h264_debug_enabled()) m1_line(text);
}

// Everything creation has obtained; what is still held when creation fails is released in the
// order media types, event generator, transform, activation objects, then the runtime.
struct Creation {
  MediaRuntime& runtime;
  // Set only once the matching start-up call succeeded, so the destructor undoes exactly what was
  // done. create clears both after handing them to the encoder.
  bool com_ok = false;
  bool started = false;
  std::vector<std::shared_ptr<Activate>> activates;
  std::shared_ptr<Transform> transform;
  std::shared_ptr<EventGenerator> generator;
  std::shared_ptr<MediaType> output_type, input_type;

  // The destructor runs on failure and success alike. After a successful create only empty handles
  // and cleared flags remain, and shutdown's result is dropped.
  ~Creation() {
    output_type.reset();
    input_type.reset();
    generator.reset();
    transform.reset();
    activates.clear();
    if (started) (void)runtime.shutdown();
    if (com_ok) runtime.com_uninitialize();
  }
};

// The wrapping of steps 3 to 8 and of steps 10 and 11.
std::string activation_failed(std::string inner) { return fmt::format("激活硬件 H.264 编码器失败：{}", inner); }
std::string media_types_failed(std::string inner) { return fmt::format("设置 H.264 媒体类型失败：{}", inner); }

// The output type of step 10 (error: the unwrapped step text).
Result<std::shared_ptr<MediaType>> make_output_type(MediaRuntime& runtime, uint32_t ew, uint32_t eh,
                                                    uint32_t frame_rate, uint32_t bitrate) {
  auto created = runtime.create_media_type();
  if (!created) return fail(step_failed("创建输出媒体类型失败", created.error()));
  if (!*created) return fail(step_failed("创建输出媒体类型失败", kNoObject));
  MediaType& t = **created;
  if (auto s = t.set_guid(TypeKey::MajorType, Guid::Video); !s) return fail(step_failed("设输出 MajorType 失败", s.error()));
  if (auto s = t.set_guid(TypeKey::Subtype, Guid::H264); !s) return fail(step_failed("设输出 Subtype 失败", s.error()));
  // Frame size and bitrate are required and fail creation; frame rate, aspect ratio and keyframe
  // spacing below are only logged when they fail.
  if (auto s = t.set_uint64(TypeKey::FrameSize, pack_pair(ew, eh)); !s) return fail(step_failed("设输出帧尺寸失败", s.error()));
  if (auto s = t.set_uint32(TypeKey::AvgBitrate, bitrate); !s) return fail(step_failed("设输出码率失败", s.error()));
  if (auto s = t.set_uint32(TypeKey::InterlaceMode, kInterlaceProgressive); !s)
    return fail(step_failed("设输出 interlace 失败", s.error()));
  if (auto s = t.set_uint64(TypeKey::FrameRate, pack_pair(frame_rate, 1)); !s)
    m1_line(fmt::format("[M1] 设输出帧率失败（继续）：{}", describe(s.error())));
  if (auto s = t.set_uint64(TypeKey::PixelAspectRatio, pack_pair(1, 1)); !s)
    m1_line(fmt::format("[M1] 设输出宽高比失败（继续）：{}", describe(s.error())));
  // Asks for key frames at most 2 × frame_rate frames apart, e.g. 60 frames, two seconds, at 30
  // fps.
  if (auto s = t.set_uint32(TypeKey::MaxKeyframeSpacing, 2 * frame_rate); !s)
    m1_line(fmt::format("[M1] 设关键帧间隔失败（继续）：{}", describe(s.error())));
  // The stream says what our conversion produces (full-range BT.601), so that decoders do not
  // stretch the levels; a transform that cannot say it still encodes.
  (void)t.set_uint32(TypeKey::NominalRange, kNominalRange0_255);
  (void)t.set_uint32(TypeKey::YuvMatrix, kYuvMatrixBt601);
  // The caller sets this type on the transform and keeps it in Creation until step 12.
  return *created;
}

// The input type of step 11 (error: the unwrapped step text).
Result<std::shared_ptr<MediaType>> make_input_type(MediaRuntime& runtime, uint32_t ew, uint32_t eh,
                                                   uint32_t frame_rate) {
  auto created = runtime.create_media_type();
  if (!created) return fail(step_failed("创建输入媒体类型失败", created.error()));
  if (!*created) return fail(step_failed("创建输入媒体类型失败", kNoObject));
  MediaType& t = **created;
  if (auto s = t.set_guid(TypeKey::MajorType, Guid::Video); !s) return fail(step_failed("设输入 MajorType 失败", s.error()));
  if (auto s = t.set_guid(TypeKey::Subtype, Guid::Nv12); !s) return fail(step_failed("设输入 Subtype 失败", s.error()));
  if (auto s = t.set_uint64(TypeKey::FrameSize, pack_pair(ew, eh)); !s) return fail(step_failed("设输入帧尺寸失败", s.error()));
  if (auto s = t.set_uint32(TypeKey::InterlaceMode, kInterlaceProgressive); !s)
    return fail(step_failed("设输入 interlace 失败", s.error()));
  if (auto s = t.set_uint64(TypeKey::FrameRate, pack_pair(frame_rate, 1)); !s)
    m1_line(fmt::format("[M1] 设输入帧率失败（继续）：{}", describe(s.error())));
  if (auto s = t.set_uint64(TypeKey::PixelAspectRatio, pack_pair(1, 1)); !s)
    m1_line(fmt::format("[M1] 设输入宽高比失败（继续）：{}", describe(s.error())));
  (void)t.set_uint32(TypeKey::NominalRange, kNominalRange0_255);
  (void)t.set_uint32(TypeKey::YuvMatrix, kYuvMatrixBt601);
  return *created;
}

}  // namespace

H264Platform H264Platform::system() { return H264Platform{&system_media_runtime(), &H264Clock::system()}; }

Result<H264Encoder> H264Encoder::create(uint32_t width, uint32_t height, uint32_t frame_rate, uint32_t bitrate,
                                        H264Platform platform) {
  MediaRuntime& runtime = *platform.runtime;
  // A rate of 0 becomes 1, so the frame duration below never divides by zero and the keyframe
  // spacing is at least 2.
  frame_rate = std::max<uint32_t>(frame_rate, 1);
  // ew and eh size the media types and the NV12 buffers, while width and height stay the caller's
  // picture size for reading pixels.
  const uint32_t ew = even_up(width), eh = even_up(height);
  Creation c{runtime};

  // 1. The apartment; a thread already in another one still gets an encoder where it can.
  if (auto com = runtime.com_initialize(); com) {
    c.com_ok = true;
  } else {
    // COM failure is only logged. com_ok stays false, so neither Creation nor the encoder calls
    // com_uninitialize for an initialisation that did not happen.
    m1_line(fmt::format("[M1] COM 初始化非 MTA（HRESULT({})）；继续尝试（MF 编码器可能以 STA 调用）",
                        hresult_hex(com.error().code)));
  }

  // 2. The media platform.
  if (auto s = runtime.startup(kMediaVersion, kStartupFull); !s) return fail(step_failed("MFStartup 失败", s.error()));
  c.started = true;

  // 3. The first hardware encoder from NV12 to H.264.
  auto found = runtime.enum_transforms(Category::VideoEncoder, kEnumHardware | kEnumSortAndFilter,
                                       TypeInfo{Guid::Video, Guid::Nv12}, TypeInfo{Guid::Video, Guid::H264});
  if (!found) return fail(activation_failed(step_failed("MFTEnumEx 失败", found.error())));
  if (found->empty()) return fail(activation_failed("未找到硬件 H.264 编码器"));
  // Only the first enumerated activation object is kept; the rest are dropped by the clear below.
  c.activates.push_back(std::move(found->front()));
  found->clear();
  if (!c.activates.front()) return fail(activation_failed("枚举到的激活对象为空"));

  // 4. Activation.
  auto activated = c.activates.front()->activate_object();
  if (!activated) return fail(activation_failed(step_failed("ActivateObject 失败", activated.error())));
  if (!*activated) return fail(activation_failed(step_failed("ActivateObject 失败", kNoObject)));
  c.transform = std::move(*activated);

  // 5.-7. Attributes: asynchronous or not, unlock, low latency.
  bool async = false;
  {
    auto attributes = c.transform->get_attributes();
    if (!attributes) return fail(activation_failed(step_failed("取 MFT 属性失败", attributes.error())));
    if (!*attributes) return fail(activation_failed(step_failed("取 MFT 属性失败", kNoObject)));
    Attributes& a = **attributes;
    auto async_value = a.get_uint32(AttrKey::TransformAsync);
    // An attribute that cannot be read counts as a synchronous transform.
    async = async_value && *async_value != 0;
    // Unlocking is required, while low latency below is only requested and its failure ignored.
    if (auto s = a.set_uint32(AttrKey::TransformAsyncUnlock, 1); !s)
      return fail(activation_failed(step_failed("解锁异步 MFT 失败", s.error())));
    (void)a.set_uint32(AttrKey::LowLatency, 1);
  }
  m1_line(fmt::format("[M1] MFT 属性已就绪（异步={}，MF_TRANSFORM_ASYNC_UNLOCK=1，MF_LOW_LATENCY=1）", async));

  // 8. The event queue of an asynchronous transform.
  if (async) {
    auto generator = c.transform->query_event_generator();
    if (!generator || !*generator) {
      // A call that succeeds without an object is reported with hr::Pointer rather than the call's
      // own error.
      const MediaError e = generator ? MediaError{hr::Pointer, {}} : generator.error();
      return fail(activation_failed(fmt::format("异步 MFT 但取不到 IMFMediaEventGenerator（{}），无法事件驱动", describe(e))));
    }
    c.generator = std::move(*generator);
    m1_line("[M1] 已取得异步 MFT 事件生成器（按 METransformNeedInput/HaveOutput 驱动）");
  }

  // 9.
  c.activates.clear();

  // 10. Output first: hardware encoders want it before the input type.
  auto output_type = make_output_type(runtime, ew, eh, frame_rate, bitrate);
  if (!output_type) return fail(media_types_failed(output_type.error()));
  c.output_type = *output_type;
  if (auto s = c.transform->set_output_type(0, c.output_type, 0); !s)
    return fail(media_types_failed(step_failed("SetOutputType(H264) 失败", s.error())));

  // 11.
  auto input_type = make_input_type(runtime, ew, eh, frame_rate);
  if (!input_type) return fail(media_types_failed(input_type.error()));
  c.input_type = *input_type;
  if (auto s = c.transform->set_input_type(0, c.input_type, 0); !s)
    return fail(media_types_failed(step_failed("SetInputType(NV12) 失败", s.error())));

  // 12. Only reported: the header that matters arrives with a stream change.
  if (auto current = c.transform->get_output_current_type(0); current && *current) {
    if (auto size = (*current)->get_blob_size(TypeKey::MpegSequenceHeader); size)
      m1_line(fmt::format("[M1] 媒体类型协商成功（输出序列头 {} 字节）", *size));
  }
  // The encoder keeps no media types, so creation's references are dropped here rather than at the
  // end of Creation.
  c.output_type.reset();
  c.input_type.reset();

  // 13.
  if (auto s = c.transform->process_message(Message::NotifyBeginStreaming, 0); !s)
    return fail(step_failed("ProcessMessage(BEGIN_STREAMING) 失败", s.error()));
  // These two messages go in this order before any input; their failures are not wrapped like
  // steps 3 to 11.
  if (auto s = c.transform->process_message(Message::NotifyStartOfStream, 0); !s)
    return fail(step_failed("ProcessMessage(START_OF_STREAM) 失败", s.error()));

  // 14. The encoder takes over what creation obtained.
  H264Encoder e;
  e.runtime_ = &runtime;
  e.clock_ = platform.clock;
  e.transform_ = std::move(c.transform);
  e.event_generator_ = std::move(c.generator);
  e.frame_index_ = 0;
  // Sample times are in 100-nanosecond units: at 30 fps each frame lasts 333,333 units, at 60 fps
  // 166,666.
  e.frame_duration_ = 10'000'000 / frame_rate;
  e.encode_width_ = ew;
  e.encode_height_ = eh;
  e.width_ = width;
  e.height_ = height;
  e.frame_rate_ = frame_rate;
  e.async_ = async;
  e.com_initialised_ = c.com_ok;
  e.runtime_started_ = true;
  // Clearing these hands start-up ownership to the encoder, so Creation's destructor neither shuts
  // the runtime down nor uninitialises COM.
  c.com_ok = false;
  c.started = false;
  return e;
}

H264Encoder::H264Encoder(H264Encoder&& other) noexcept { *this = std::move(other); }

H264Encoder& H264Encoder::operator=(H264Encoder&& other) noexcept {
  if (this == &other) return *this;
  // This encoder's own transform, buffers and start-up are ended before it takes the other's.
  release();
  runtime_ = other.runtime_;
  clock_ = other.clock_;
  sequence_header_ = std::move(other.sequence_header_);
  input_buffer_ = std::move(other.input_buffer_);
  output_buffer_ = std::move(other.output_buffer_);
  transform_ = std::move(other.transform_);
  frame_index_ = other.frame_index_;
  frame_duration_ = other.frame_duration_;
  event_generator_ = std::move(other.event_generator_);
  encode_width_ = other.encode_width_;
  encode_height_ = other.encode_height_;
  width_ = other.width_;
  height_ = other.height_;
  frame_rate_ = other.frame_rate_;
  output_buffer_size_ = other.output_buffer_size_;
  output_alignment_ = other.output_alignment_;
  pending_outputs_ = other.pending_outputs_;
  // The start-up flags are exchanged, not copied, so only one object shuts down the runtime and
  // uninitialises COM. The moved-out transform_ leaves the other's release with no messages to
  // send.
  com_initialised_ = std::exchange(other.com_initialised_, false);
  first_output_reported_ = other.first_output_reported_;
  async_ = other.async_;
  has_produced_ = other.has_produced_;
  output_sample_mode_ = other.output_sample_mode_;
  runtime_started_ = std::exchange(other.runtime_started_, false);
  // A moved-from std::optional still holds a value, so it is reset explicitly.
  other.sequence_header_.reset();
  return *this;
}

H264Encoder::~H264Encoder() { release(); }

void H264Encoder::release() {
  // End of stream, drain and flush are sent with their results ignored, before the transform is
  // released.
  if (transform_) {
    (void)transform_->process_message(Message::NotifyEndOfStream, 0);
    (void)transform_->process_message(Message::CommandDrain, 0);
    (void)transform_->process_message(Message::CommandFlush, 0);
  }
  event_generator_.reset();
  transform_.reset();
  input_buffer_.reset();
  output_buffer_.reset();
  // Shutdown comes before COM uninitialisation, the reverse of create's steps 1 and 2. Clearing
  // the flags keeps a second release from repeating them.
  if (runtime_started_) (void)runtime_->shutdown();
  if (com_initialised_) runtime_->com_uninitialize();
  runtime_started_ = false;
  com_initialised_ = false;
  sequence_header_.reset();
}

Result<std::vector<uint8_t>> H264Encoder::encode_rgb(std::span<const uint8_t> pixels) {
  if (!transform_) return fail("编码器未初始化");
  // Computed in 64 bits so width times height cannot wrap; e.g. 1920x1080 needs 8,294,400 bytes.
  const uint64_t rgba_bytes = uint64_t{width_} * height_ * 4;
  if (pixels.size() < rgba_bytes)
    return fail(fmt::format("RGBA 数据不足：期望 ≥ {} 字节，实际 {} 字节", rgba_bytes, pixels.size()));
  return encode_with([&](std::span<uint8_t> nv12) { rgba_to_nv12(pixels, width_, height_, nv12); });
}

Result<std::vector<uint8_t>> H264Encoder::encode_nv12(std::vector<uint8_t>& nv12) {
  if (!transform_) return fail("编码器未初始化");
  const size_t expected = nv12_size(width_, height_);
  if (nv12.size() < expected) return fail(fmt::format("NV12 数据不足：期望 ≥ {} 字节，实际 {} 字节", expected, nv12.size()));
  // A frame used in place must equal ew*eh*3/2 bytes. Any other size is copied, and encode_frame
  // zeroes what the picture does not cover.
  if (nv12.size() != size_t{encode_width_} * encode_height_ * 3 / 2) {
    const std::span<const uint8_t> picture(nv12);
    return encode_with([&](std::span<uint8_t> into) { std::memcpy(into.data(), picture.data(), expected); });
  }
  // The frame's own memory goes in as the input buffer (a 3 MB copy per 1080p frame saved) and
  // comes back to the caller once the transform has let go of it, or as a copy while it has not.
  auto buffer = std::make_shared<MediaBuffer>(std::move(nv12));
  auto unit = encode_with({}, buffer);
  // A use count of 1 means nothing else holds the buffer, so the vector's memory is taken back.
  // Otherwise the caller gets a copy of the whole locked buffer.
  if (buffer.use_count() == 1) {
    nv12 = buffer->take_memory();
  } else if (auto locked = buffer->lock(); locked) {
    nv12.assign(locked->data, locked->data + locked->max_length);
    (void)buffer->unlock();
  }
  return unit;
}

Result<std::vector<uint8_t>> H264Encoder::encode_with(const std::function<void(std::span<uint8_t>)>& fill,
                                                      std::shared_ptr<MediaBuffer> picture) {
  auto unit = encode_frame(fill, std::move(picture));
  // A failed frame leaves nothing behind, the memory kept for the next one included.
  if (!unit) {
    input_buffer_.reset();
    output_buffer_.reset();
  }
  return unit;
}

Result<std::vector<uint8_t>> H264Encoder::encode_frame(const std::function<void(std::span<uint8_t>)>& fill,
                                                       std::shared_ptr<MediaBuffer> picture) {
  const size_t nv12_bytes = size_t{encode_width_} * encode_height_ * 3 / 2;
  // Rejects encode sizes smaller than the picture, since the fill writes nv12_size(width_,
  // height_) bytes.
  if (nv12_bytes < nv12_size(width_, height_))
    return fail(fmt::format("NV12 缓冲不足：期望 ≥ {} 字节，实际 {} 字节", nv12_size(width_, height_), nv12_bytes));
  // A caller-supplied buffer already holds the picture, so fill is not used and may be empty.
  if (picture) return submit(std::move(picture));

  // The input sample. The picture goes straight into the sample's memory, and that memory is
  // used again once the transform has let go of it: a fresh 3 MB block per 1080p frame cost its
  // page faults every frame.
  std::shared_ptr<MediaBuffer> buffer;
  // Reused only when this encoder holds the sole reference and the buffer is large enough;
  // otherwise a new block replaces the cached one.
  if (input_buffer_ && input_buffer_.use_count() == 1 && input_buffer_->max_length() >= nv12_bytes) {
    buffer = input_buffer_;
  } else {
    auto made = runtime_->create_memory_buffer(static_cast<uint32_t>(nv12_bytes));
    if (!made) return fail(step_failed("MFCreateMemoryBuffer 失败", made.error()));
    if (!*made) return fail(step_failed("MFCreateMemoryBuffer 失败", kNoObject));
    buffer = std::move(*made);
    input_buffer_ = buffer;
  }
  {
    auto locked = buffer->lock();
    if (!locked) return fail(step_failed("Lock 缓冲失败", locked.error()));
    if (locked->max_length < nv12_bytes) {
      (void)buffer->unlock();
      return fail(step_failed("Lock 缓冲失败", MediaError{hr::BufferTooSmall, {}}));
    }
    std::span<uint8_t> nv12(locked->data, nv12_bytes);
    // With a zero width or height nothing is filled and the whole buffer is zeroed.
    const size_t written = width_ > 0 && height_ > 0 ? nv12_size(width_, height_) : 0;
    if (written > 0) fill(nv12);
    std::memset(nv12.data() + written, 0, nv12_bytes - written);  // what the picture does not cover
    if (auto s = buffer->unlock(); !s) return fail(step_failed("Unlock 缓冲失败", s.error()));
  }
  return submit(std::move(buffer));
}

Result<std::vector<uint8_t>> H264Encoder::submit(std::shared_ptr<MediaBuffer> buffer) {
  const size_t nv12_bytes = size_t{encode_width_} * encode_height_ * 3 / 2;
  // The current length is set to the full encode size, for a caller-supplied buffer too.
  if (auto s = buffer->set_current_length(static_cast<uint32_t>(nv12_bytes)); !s)
    return fail(step_failed("SetCurrentLength 失败", s.error()));
  auto sample = runtime_->create_sample();
  if (!sample) return fail(step_failed("MFCreateSample 失败", sample.error()));
  if (!*sample) return fail(step_failed("MFCreateSample 失败", kNoObject));
  if (auto s = (*sample)->add_buffer(buffer); !s) return fail(step_failed("AddBuffer 失败", s.error()));
  // Frame n starts at n times the duration, so frame 3 at 30 fps starts at 999,999.
  if (auto s = (*sample)->set_sample_time(static_cast<int64_t>(frame_duration_ * frame_index_)); !s)
    return fail(step_failed("SetSampleTime 失败", s.error()));
  if (auto s = (*sample)->set_sample_duration(static_cast<int64_t>(frame_duration_)); !s)
    return fail(step_failed("SetSampleDuration 失败", s.error()));

  // An asynchronous transform is given about 2 ms to ask for input first; if no request arrives,
  // the input is offered anyway.
  if (async_ && event_generator_) wait_need_input();

  std::vector<uint8_t> out;
  if (auto s = transform_->process_input(0, *sample, 0); !s) {
    // If the transform is not accepting input, its pending output is drained into out first and
    // the same sample is offered once more. Any other failure ends the frame.
    if (s.error().code != hr::NotAccepting) return fail(step_failed("ProcessInput 失败", s.error()));
    if (auto d = drain_output(out); !d) return fail(d.error());
    if (auto again = transform_->process_input(0, *sample, 0); !again)
      return fail(step_failed("ProcessInput 重试仍失败", again.error()));
  }
  // Counted only after the input was taken, so a failed frame leaves its sample time for the next
  // one.
  frame_index_++;

  // Synchronous transforms, and outputs already announced during the input wait, are collected at
  // once. Otherwise the wait for HaveOutput is 300 ms until a first non-empty unit and 8 ms after,
  // and a timeout leaves out as it is.
  if (!async_ || pending_outputs_ > 0) {
    if (auto s = collect(out); !s) return fail(s.error());
  } else if (wait_output_event(has_produced_ ? std::chrono::milliseconds(8) : std::chrono::milliseconds(300))) {
    // wait_output_event consumed the HaveOutput event, so it is counted here for drain_output to
    // spend.
    pending_outputs_ = 1;
    if (auto s = collect(out); !s) return fail(s.error());
  }

  std::vector<uint8_t> unit = to_annex_b(std::move(out));
  if (sequence_header_) {
    // A unit that carries its own SPS drops the cached header, though a later stream change may
    // cache one again. Otherwise IDR units get the header in front.
    if (contains_nal_type(unit, kNalSps)) {
      sequence_header_.reset();
    } else if (contains_nal_type(unit, kNalIdr)) {
      std::vector<uint8_t> with_header = *sequence_header_;
      with_header.insert(with_header.end(), unit.begin(), unit.end());
      unit = std::move(with_header);
    }
  }
  if (!unit.empty()) has_produced_ = true;
  return unit;
}

Status H264Encoder::collect(std::vector<uint8_t>& out) {
  if (auto s = drain_output(out); !s) return s;
  // frame_index_ is already incremented, so this extra drain is tried only for the first three
  // frames.
  if (out.empty() && frame_index_ < 4) {
    // Encoders that hold their first frames back give them up on an explicit drain.
    (void)transform_->process_message(Message::CommandDrain, 0);
    if (auto s = drain_output(out); !s) return s;
  }
  // Logged once, on the first collect, even when it yields no bytes.
  if (!first_output_reported_) {
    first_output_reported_ = true;
    const bool annex_b = out.size() >= 4 && out[0] == 0 && out[1] == 0 && out[2] == 0 && out[3] == 1;
    m1_line(fmt::format("[M1][诊断] 首帧 MF 原始输出({}字节)前24字节: {} | 是否以 00 00 00 01 开头(Annex-B)={}",
                        out.size(), fmt::format("{}", hex_head(out)), annex_b));
  }
  return {};
}

void H264Encoder::wait_need_input() {
  // The deadline is checked only when no event is waiting, so a run of unrelated events keeps the
  // loop going. With no events, it gives up after about one 2 ms sleep.
  const auto deadline = clock_->now() + std::chrono::milliseconds(2);
  for (;;) {
    auto got = event_generator_->get_event(EventGenerator::kNoWait);
    if (!got || !*got) {
      if (clock_->now() >= deadline) {
        trace("[M1][ev] wait_need_input 超时，未收到 NeedInput");
        return;
      }
      clock_->sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const uint32_t type = (*got)->get_type().value_or(0);
    trace(fmt::format("[M1][ev] wait_need_input 收到事件 type={}", type));
    got->reset();
    // Output announced here is output all the same: the collect step serves it.
    if (type == event::HaveOutput) pending_outputs_++;
    // Events of other types are consumed and skipped.
    if (type == event::NeedInput || type == event::HaveOutput || type == event::DrainComplete) return;
  }
}

bool H264Encoder::wait_output_event(std::chrono::milliseconds limit) {
  const auto deadline = clock_->now() + limit;
  for (;;) {
    auto got = event_generator_->get_event(EventGenerator::kNoWait);
    if (!got || !*got) {
      if (clock_->now() >= deadline) {
        trace("[M1][ev] wait_output_event 超时，未收到 HaveOutput");
        return false;
      }
      clock_->sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const uint32_t type = (*got)->get_type().value_or(0);
    trace(fmt::format("[M1][ev] wait_output_event 收到事件 type={}", type));
    got->reset();
    // Unlike wait_need_input, this does not count HaveOutput. A NeedInput or DrainComplete met
    // here is consumed and ends the wait as no output.
    if (type == event::HaveOutput) return true;
    if (type == event::NeedInput || type == event::DrainComplete) return false;
  }
}

Status H264Encoder::drain_output(std::vector<uint8_t>& out) {
  if (!transform_) return fail("编码器未初始化");

  // Mode 0 means the stream info has not been read yet; it is read on the first drain and kept.
  // Mode 1 means the transform supplies output samples, mode 2 that this encoder must.
  if (output_sample_mode_ == 0) {
    auto info = transform_->get_output_stream_info(0);
    if (!info) return fail(step_failed("GetOutputStreamInfo 失败", info.error()));
    output_buffer_size_ = std::max(info->size, kMinOutputBuffer);
    output_alignment_ = std::max<uint32_t>(info->alignment, 1);
    output_sample_mode_ = (info->flags & OutputStreamInfo::kProvidesSamples) ? 1 : 2;
    m1_line(fmt::format("[M1] 输出流信息：{}，cbSize={} 字节，cbAlignment={}",
                        output_sample_mode_ == 1 ? "MFT 自备输出样本" : "客户端自备输出样本", output_buffer_size_,
                        output_alignment_));
  }

  for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
    if (async_ && event_generator_) {
      // Each ProcessOutput of an asynchronous transform spends one announced output. With none
      // announced, events are polled without waiting, and an empty queue, NeedInput or
      // DrainComplete ends the drain.
      while (pending_outputs_ == 0) {
        auto got = event_generator_->get_event(EventGenerator::kNoWait);
        if (!got || !*got) return {};
        const uint32_t type = (*got)->get_type().value_or(0);
        if (type == event::NeedInput || type == event::DrainComplete) return {};
        if (type == event::HaveOutput) pending_outputs_++;
      }
      pending_outputs_--;
    }

    OutputDataBuffer slot;
    if (output_sample_mode_ == 2) {
      // The output block is as large as a raw picture; made once and used again while nothing
      // else holds it.
      if (!output_buffer_ || output_buffer_.use_count() > 1) {
        auto buffer = runtime_->create_memory_buffer(output_buffer_size_);
        if (!buffer) return fail(step_failed("创建输出缓冲失败", buffer.error()));
        if (!*buffer) return fail(step_failed("创建输出缓冲失败", kNoObject));
        output_buffer_ = std::move(*buffer);
      }
      auto sample = runtime_->create_sample();
      if (!sample) return fail(step_failed("创建输出样本失败", sample.error()));
      if (!*sample) return fail(step_failed("创建输出样本失败", kNoObject));
      if (auto s = (*sample)->add_buffer(output_buffer_); !s) return fail(step_failed("输出样本 AddBuffer 失败", s.error()));
      slot.sample = std::move(*sample);
    }

    uint32_t status = 0;
    auto produced = transform_->process_output(0, std::span<OutputDataBuffer>(&slot, 1), status);
    // Any event collection handed back is dropped unread.
    slot.events.reset();
    if (!produced) {
      const MediaError& e = produced.error();
      // NeedMoreInput is the normal end of a drain.
      if (e.code == hr::NeedMoreInput) return {};
      if (e.code != hr::StreamChange) return fail(step_failed("ProcessOutput 失败", e));
      // A stream change uses up a pass: the new type is taken, its sequence header is kept if none
      // is cached yet, and output is retried.
      auto type = transform_->get_output_available_type(0, 0);
      if (!type || !*type) continue;
      if (!sequence_header_) {
        auto size = (*type)->get_blob_size(TypeKey::MpegSequenceHeader);
        // A header is taken only when its size is 1 to 4095 bytes and the blob read succeeds;
        // otherwise units go out without it.
        if (size && *size >= 1 && *size <= kMaxSequenceHeader) {
          std::vector<uint8_t> header(*size);
          if ((*type)->get_blob(TypeKey::MpegSequenceHeader, header)) {
            sequence_header_ = std::move(header);
            m1_line(fmt::format("[M1] 已从输出媒体类型取到序列头 SPS/PPS（{} 字节）", *size));
          }
        }
      }
      if (auto s = transform_->set_output_type(0, *type, 0); !s)
        m1_line(fmt::format("[M1] STREAM_CHANGE 后重设输出类型失败（继续）：{}", describe(s.error())));
      continue;
    }

    // An empty slot ends the drain.
    if (!slot.sample) return {};
    auto count = slot.sample->buffer_count();
    if (!count) return fail(step_failed("GetBufferCount 失败", count.error()));
    for (uint32_t i = 0; i < *count; ++i) {
      auto buffer = slot.sample->buffer_by_index(i);
      if (!buffer) return fail(step_failed("GetBufferByIndex 失败", buffer.error()));
      if (!*buffer) return fail(step_failed("GetBufferByIndex 失败", kNoObject));
      auto locked = (*buffer)->lock();
      if (!locked) return fail(step_failed("Lock 输出缓冲失败", locked.error()));
      // At most max_length bytes are copied, even if the reported current length is larger.
      const uint32_t n = std::min(locked->current_length, locked->max_length);
      out.insert(out.end(), locked->data, locked->data + n);
      if (auto s = (*buffer)->unlock(); !s) return fail(step_failed("Unlock 输出缓冲失败", s.error()));
    }
  }
  return {};
}

}  // namespace tessarin
