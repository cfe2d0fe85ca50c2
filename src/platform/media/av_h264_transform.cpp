#include "platform/media/av_h264_transform.h"

#include <cstring>
#include <deque>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
}

#include <fmt/format.h>

namespace tessarin::media {
namespace {

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct BufferRefFree {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, BufferRefFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::unexpected<MediaError> av_fail(const std::string& what, int err) {
  return media_fail(hr::Fail, fmt::format("{}：{}", what, av_text(err)));
}

// The NV12 memory of a sample's buffer, kept alive while libavcodec holds the frame.
void release_buffer(void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<MediaBuffer>*>(opaque); }

class AvH264Transform : public Transform {
 public:
  explicit AvH264Transform(AvEncoderSpec spec) : spec_(std::move(spec)), attributes_(std::make_shared<Attributes>()) {}

  MediaResult<std::shared_ptr<Attributes>> get_attributes() override { return attributes_; }

  MediaResult<std::shared_ptr<EventGenerator>> query_event_generator() override {
    return media_fail(hr::NoInterface);
  }

  MediaStatus set_output_type(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t) override {
    if (stream != 0) return media_fail(hr::InvalidArg);
    if (!type) return media_fail(hr::Pointer);
    if (type->get_guid(TypeKey::MajorType) != Guid::Video || type->get_guid(TypeKey::Subtype) != Guid::H264)
      return media_fail(hr::InvalidMediaType);
    auto size = type->get_uint64(TypeKey::FrameSize);
    if (!size || (*size >> 32) == 0 || (*size & 0xFFFFFFFF) == 0) return media_fail(hr::InvalidMediaType, "缺少帧尺寸");
    if (!type->get_uint32(TypeKey::AvgBitrate)) return media_fail(hr::InvalidMediaType, "缺少码率");
    // Re-setting the type the stream already has (after a stream change) keeps the encoder.
    if (ctx_ && output_type_ && output_type_->get_uint64(TypeKey::FrameSize) != size)
      return media_fail(hr::InvalidMediaType, "编码中不能改变帧尺寸");
    output_type_ = type->clone();
    return {};
  }

  MediaStatus set_input_type(uint32_t stream, const std::shared_ptr<MediaType>& type, uint32_t) override {
    if (stream != 0) return media_fail(hr::InvalidArg);
    if (!type) return media_fail(hr::Pointer);
    if (!output_type_) return media_fail(hr::TypeNotSet);
    if (type->get_guid(TypeKey::MajorType) != Guid::Video || type->get_guid(TypeKey::Subtype) != Guid::Nv12)
      return media_fail(hr::InvalidMediaType);
    auto size = type->get_uint64(TypeKey::FrameSize);
    if (!size || *size != output_type_->get_uint64(TypeKey::FrameSize))
      return media_fail(hr::InvalidMediaType, "输入与输出帧尺寸不一致");
    input_type_ = type->clone();
    return open_codec();
  }

  MediaResult<std::shared_ptr<MediaType>> get_output_current_type(uint32_t stream) override {
    if (stream != 0) return media_fail(hr::InvalidArg);
    if (!output_type_) return media_fail(hr::TypeNotSet);
    return output_type_->clone();
  }

  MediaResult<std::shared_ptr<MediaType>> get_output_available_type(uint32_t stream, uint32_t index) override {
    if (stream != 0) return media_fail(hr::InvalidArg);
    if (!output_type_) return media_fail(hr::TypeNotSet);
    if (index != 0) return media_fail(hr::NoMoreTypes);
    return output_type_->clone();
  }

  MediaStatus process_message(Message message, uintptr_t) override {
    switch (message) {
      case Message::NotifyBeginStreaming:
      case Message::NotifyStartOfStream:
      case Message::NotifyEndOfStream:
        return {};
      case Message::CommandDrain:
        return drain();
      case Message::CommandFlush:
        pending_.clear();
        // libavcodec encoders cannot forget queued frames; a fresh context does.
        if (ctx_ && frames_sent_ > 0) reopen_ = true;
        return {};
    }
    return media_fail(hr::InvalidArg);
  }

  MediaStatus process_input(uint32_t stream, const std::shared_ptr<Sample>& sample, uint32_t) override {
    if (stream != 0) return media_fail(hr::InvalidArg);
    if (!sample) return media_fail(hr::Pointer);
    if (!ctx_) return media_fail(hr::TypeNotSet);
    if (!pending_.empty()) return media_fail(hr::NotAccepting);
    if (reopen_) {
      if (auto s = open_codec(); !s) return s;
    }
    auto frame = nv12_frame(*sample);
    if (!frame) return std::unexpected(frame.error());
    int rc = avcodec_send_frame(ctx_.get(), frame->get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return media_fail(hr::NotAccepting);
    if (rc < 0) return av_fail("送入帧失败", rc);
    frames_sent_++;
    return {};
  }

  MediaResult<OutputStreamInfo> get_output_stream_info(uint32_t stream) override {
    if (stream != 0) return media_fail(hr::InvalidArg);
    if (!input_type_) return media_fail(hr::TypeNotSet);
    // Twice the raw picture: room for any access unit the rate control lets through.
    return OutputStreamInfo{0, static_cast<uint32_t>(uint64_t{width_} * height_ * 3), 0};
  }

  MediaStatus process_output(uint32_t, std::span<OutputDataBuffer> buffers, uint32_t& status) override {
    status = 0;
    if (buffers.size() != 1 || buffers[0].stream_id != 0) return media_fail(hr::InvalidArg);
    if (!ctx_) return media_fail(hr::TypeNotSet);
    if (pending_.empty()) {
      if (reopen_) return media_fail(hr::NeedMoreInput);
      PacketPtr packet(av_packet_alloc());
      if (!packet) return media_fail(hr::OutOfMemory);
      int rc = avcodec_receive_packet(ctx_.get(), packet.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return media_fail(hr::NeedMoreInput);
      if (rc < 0) return av_fail("取编码输出失败", rc);
      pending_.push_back(std::move(packet));
    }
    OutputDataBuffer& out = buffers[0];
    if (!out.sample) return media_fail(hr::Pointer, "需要调用方提供输出样本");
    auto buffer = out.sample->buffer_by_index(0);
    if (!buffer) return std::unexpected(buffer.error());
    const AVPacket& packet = *pending_.front();
    auto locked = (*buffer)->lock();
    if (!locked) return std::unexpected(locked.error());
    if (locked->max_length < static_cast<uint32_t>(packet.size)) {
      (void)(*buffer)->unlock();
      return media_fail(hr::BufferTooSmall);
    }
    std::memcpy(locked->data, packet.data, static_cast<size_t>(packet.size));
    (void)(*buffer)->unlock();
    if (auto s = (*buffer)->set_current_length(static_cast<uint32_t>(packet.size)); !s) return s;
    (void)out.sample->set_sample_time(packet.pts);
    (void)out.sample->set_sample_duration(packet.duration);
    pending_.pop_front();
    return {};
  }

 private:
  MediaStatus open_codec() {
    reopen_ = false;
    frames_sent_ = 0;
    pending_.clear();
    ctx_.reset();
    hw_frames_.reset();
    hw_device_.reset();

    const AVCodec* codec = avcodec_find_encoder_by_name(spec_.codec.c_str());
    if (!codec) return media_fail(hr::NotImpl, fmt::format("没有编码器 {}", spec_.codec));
    const uint64_t size = *input_type_->get_uint64(TypeKey::FrameSize);
    width_ = static_cast<uint32_t>(size >> 32);
    height_ = static_cast<uint32_t>(size & 0xFFFFFFFF);
    const uint64_t rate = output_type_->get_uint64(TypeKey::FrameRate).value_or(pack_pair(30, 1));
    const int fps_num = std::max<int>(1, static_cast<int>(rate >> 32));
    const int fps_den = std::max<int>(1, static_cast<int>(rate & 0xFFFFFFFF));

    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return media_fail(hr::OutOfMemory);
    ctx->width = static_cast<int>(width_);
    ctx->height = static_cast<int>(height_);
    ctx->time_base = AVRational{1, 10'000'000};  // sample times are in 100 ns units
    ctx->framerate = AVRational{fps_num, fps_den};
    ctx->bit_rate = *output_type_->get_uint32(TypeKey::AvgBitrate);
    ctx->gop_size = static_cast<int>(output_type_->get_uint32(TypeKey::MaxKeyframeSpacing).value_or(2u * fps_num));
    ctx->max_b_frames = 0;
    if (attributes_->get_uint32(AttrKey::LowLatency).value_or(0)) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (input_type_->get_uint32(TypeKey::NominalRange) == kNominalRange0_255) ctx->color_range = AVCOL_RANGE_JPEG;
    if (input_type_->get_uint32(TypeKey::YuvMatrix) == kYuvMatrixBt601) ctx->colorspace = AVCOL_SPC_SMPTE170M;

    if (!spec_.device.empty()) {
      AVBufferRef* device = nullptr;
      int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, spec_.device.c_str(), nullptr, 0);
      if (rc < 0) return av_fail(fmt::format("打开 {} 失败", spec_.device), rc);
      hw_device_.reset(device);
      hw_frames_.reset(av_hwframe_ctx_alloc(hw_device_.get()));
      if (!hw_frames_) return media_fail(hr::OutOfMemory);
      auto* frames = reinterpret_cast<AVHWFramesContext*>(hw_frames_->data);
      frames->format = AV_PIX_FMT_VAAPI;
      frames->sw_format = AV_PIX_FMT_NV12;
      frames->width = ctx->width;
      frames->height = ctx->height;
      frames->initial_pool_size = 8;
      if (int rc2 = av_hwframe_ctx_init(hw_frames_.get()); rc2 < 0) return av_fail("创建编码表面失败", rc2);
      ctx->pix_fmt = AV_PIX_FMT_VAAPI;
      ctx->hw_frames_ctx = av_buffer_ref(hw_frames_.get());
    } else {
      ctx->pix_fmt = AV_PIX_FMT_NV12;
    }

    AVDictionary* options = nullptr;  // options the encoder does not know stay here, ignored
    for (const auto& [key, value] : spec_.options) av_dict_set(&options, key.c_str(), value.c_str(), 0);
    int rc = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (rc < 0) return av_fail(fmt::format("打开编码器 {} 失败", spec_.codec), rc);
    ctx_ = std::move(ctx);
    return {};
  }

  MediaResult<FramePtr> nv12_frame(const Sample& sample) {
    auto buffer = sample.buffer_by_index(0);
    if (!buffer) return std::unexpected(buffer.error());
    auto locked = (*buffer)->lock();
    if (!locked) return std::unexpected(locked.error());
    uint8_t* data = locked->data;
    const uint32_t length = locked->current_length;
    (void)(*buffer)->unlock();
    const uint64_t need = uint64_t{width_} * height_ * 3 / 2;
    if (length < need) return media_fail(hr::InvalidArg, fmt::format("NV12 样本只有 {} 字节，需要 {}", length, need));

    FramePtr frame(av_frame_alloc());
    if (!frame) return media_fail(hr::OutOfMemory);
    frame->format = AV_PIX_FMT_NV12;
    frame->width = static_cast<int>(width_);
    frame->height = static_cast<int>(height_);
    frame->data[0] = data;
    frame->linesize[0] = static_cast<int>(width_);
    frame->data[1] = data + uint64_t{width_} * height_;
    frame->linesize[1] = static_cast<int>(width_);
    frame->buf[0] = av_buffer_create(data, static_cast<size_t>(need), release_buffer,
                                     new std::shared_ptr<MediaBuffer>(*buffer), AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) return media_fail(hr::OutOfMemory);
    frame->pts = sample.sample_time();
    frame->color_range = ctx_->color_range;
    frame->colorspace = ctx_->colorspace;
    if (!hw_frames_) return frame;

    FramePtr surface(av_frame_alloc());
    if (!surface) return media_fail(hr::OutOfMemory);
    if (int rc = av_hwframe_get_buffer(hw_frames_.get(), surface.get(), 0); rc < 0) return av_fail("取编码表面失败", rc);
    if (int rc = av_hwframe_transfer_data(surface.get(), frame.get(), 0); rc < 0) return av_fail("上传 NV12 失败", rc);
    surface->pts = frame->pts;
    surface->color_range = frame->color_range;
    surface->colorspace = frame->colorspace;
    return surface;
  }

  // Gives out every held-back unit; the next input starts a fresh stream.
  MediaStatus drain() {
    if (!ctx_ || reopen_ || frames_sent_ == 0) return {};
    int rc = avcodec_send_frame(ctx_.get(), nullptr);
    if (rc < 0 && rc != AVERROR_EOF) return av_fail("排空编码器失败", rc);
    for (;;) {
      PacketPtr packet(av_packet_alloc());
      if (!packet) return media_fail(hr::OutOfMemory);
      rc = avcodec_receive_packet(ctx_.get(), packet.get());
      if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) break;
      if (rc < 0) return av_fail("取编码输出失败", rc);
      pending_.push_back(std::move(packet));
    }
    reopen_ = true;
    return {};
  }

  AvEncoderSpec spec_;
  std::shared_ptr<Attributes> attributes_;
  std::shared_ptr<MediaType> output_type_;
  std::shared_ptr<MediaType> input_type_;
  BufferRefPtr hw_device_;
  BufferRefPtr hw_frames_;
  CodecContextPtr ctx_;
  std::deque<PacketPtr> pending_;  // units taken from the encoder and not handed out yet
  uint32_t width_ = 0, height_ = 0;
  uint64_t frames_sent_ = 0;       // since the context was opened
  bool reopen_ = false;            // the context was drained or flushed: reopen before input
};

}  // namespace

MediaResult<std::shared_ptr<Transform>> AvH264Activate::activate_object() {
  // The encoders' own notes (CPU flags, profile, level) would fill standard error at every
  // creation; warnings and errors still get through.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
  });
  return std::make_shared<AvH264Transform>(spec_);
}

}  // namespace tessarin::media
