// The value objects the encoder hands to a transform and gets back from it: attribute stores,
// media types, memory buffers, samples and events. Each is a small in-memory object whose calls
// can fail; fakes derive from them to make a chosen call fail.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <variant>
#include <vector>

#include "platform/media/media_error.h"

namespace tessarin::media {

// Media major types and subtypes.
enum class Guid : uint8_t { Video, Nv12, H264 };

// Keys of a transform's own attribute store.
enum class AttrKey : uint8_t { TransformAsync, TransformAsyncUnlock, LowLatency };

// Keys of a media type.
enum class TypeKey : uint8_t {
  MajorType, Subtype,
  FrameSize,           // width << 32 | height
  AvgBitrate,          // bits per second
  InterlaceMode,
  FrameRate,           // numerator << 32 | denominator
  PixelAspectRatio,    // numerator << 32 | denominator
  MaxKeyframeSpacing,  // frames
  MpegSequenceHeader,  // blob
  NominalRange,        // what sample values span
  YuvMatrix,           // the RGB -> YUV matrix of the samples
};

inline constexpr uint32_t kInterlaceProgressive = 2;
inline constexpr uint32_t kNominalRange0_255 = 1;
inline constexpr uint32_t kYuvMatrixBt601 = 2;

inline constexpr uint64_t pack_pair(uint32_t high, uint32_t low) { return uint64_t{high} << 32 | low; }

// A transform's attribute store (numbers only: that is all the encoder reads and writes).
class Attributes {
 public:
  virtual ~Attributes() = default;
  virtual MediaResult<uint32_t> get_uint32(AttrKey key);
  virtual MediaStatus set_uint32(AttrKey key, uint32_t value);

 private:
  std::mutex mutex_;
  std::map<AttrKey, uint32_t> values_;
};

// A media type: a set of typed attributes.
class MediaType {
 public:
  using Value = std::variant<Guid, uint32_t, uint64_t, std::vector<uint8_t>>;

  virtual ~MediaType() = default;
  virtual MediaStatus set_guid(TypeKey key, Guid value);
  virtual MediaStatus set_uint32(TypeKey key, uint32_t value);
  virtual MediaStatus set_uint64(TypeKey key, uint64_t value);
  virtual MediaStatus set_blob(TypeKey key, std::span<const uint8_t> value);
  virtual MediaResult<Guid> get_guid(TypeKey key) const;
  virtual MediaResult<uint32_t> get_uint32(TypeKey key) const;
  virtual MediaResult<uint64_t> get_uint64(TypeKey key) const;
  virtual MediaResult<uint32_t> get_blob_size(TypeKey key) const;
  // Copies the blob into `out`, which must be at least the blob's size.
  virtual MediaStatus get_blob(TypeKey key, std::span<uint8_t> out) const;

  // Every attribute, for backends that build their configuration from a type.
  std::map<TypeKey, Value> values() const { return values_; }
  // A copy with the same attributes (plain MediaType).
  std::shared_ptr<MediaType> clone() const;

 private:
  std::map<TypeKey, Value> values_;
};

// A block of memory with a maximum and a current length.
class MediaBuffer {
 public:
  explicit MediaBuffer(uint32_t max_length);
  // A buffer over memory the caller hands in (an application's own buffer, as a platform buffer
  // may be): a picture already in memory is encoded where it is, without a copy.
  explicit MediaBuffer(std::vector<uint8_t> memory);
  virtual ~MediaBuffer() = default;
  MediaBuffer(const MediaBuffer&) = delete;
  MediaBuffer& operator=(const MediaBuffer&) = delete;

  struct Locked {
    uint8_t* data = nullptr;
    uint32_t max_length = 0;
    uint32_t current_length = 0;
  };
  virtual MediaResult<Locked> lock();
  virtual MediaStatus unlock();
  virtual MediaStatus set_current_length(uint32_t length);
  virtual MediaResult<uint32_t> current_length() const;
  uint32_t max_length() const { return max_length_; }
  // The memory handed in, back to the caller (empty for a buffer that made its own); the buffer
  // is empty afterwards.
  std::vector<uint8_t> take_memory();

 private:
  std::unique_ptr<uint8_t[]> data_;  // left uninitialised: every user writes before reading
  std::vector<uint8_t> memory_;      // or the memory handed in
  uint8_t* base_ = nullptr;          // whichever of the two it is
  uint32_t max_length_;
  uint32_t current_length_ = 0;
  bool locked_ = false;
};

// A sample: buffers plus a time and a duration in 100-nanosecond units.
class Sample {
 public:
  virtual ~Sample() = default;
  virtual MediaStatus add_buffer(std::shared_ptr<MediaBuffer> buffer);
  virtual MediaStatus set_sample_time(int64_t time);
  virtual MediaStatus set_sample_duration(int64_t duration);
  virtual MediaResult<uint32_t> buffer_count() const;
  virtual MediaResult<std::shared_ptr<MediaBuffer>> buffer_by_index(uint32_t index) const;
  int64_t sample_time() const { return time_; }
  int64_t sample_duration() const { return duration_; }

 private:
  std::vector<std::shared_ptr<MediaBuffer>> buffers_;
  int64_t time_ = 0;
  int64_t duration_ = 0;
};

// Event types of an asynchronous transform.
namespace event {
inline constexpr uint32_t NeedInput = 601;
inline constexpr uint32_t HaveOutput = 602;
inline constexpr uint32_t DrainComplete = 603;
}  // namespace event

class MediaEvent {
 public:
  explicit MediaEvent(uint32_t type) : type_(type) {}
  virtual ~MediaEvent() = default;
  virtual MediaResult<uint32_t> get_type() const { return type_; }

 private:
  uint32_t type_;
};

// The event queue of an asynchronous transform.
class EventGenerator {
 public:
  static constexpr uint32_t kNoWait = 1;
  virtual ~EventGenerator() = default;
  // With kNoWait: the next queued event, or an error (NoEventsAvailable) when there is none.
  virtual MediaResult<std::shared_ptr<MediaEvent>> get_event(uint32_t flags) = 0;
};

}  // namespace tessarin::media
