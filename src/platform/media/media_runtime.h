// The runtime an encoder starts and stops around its life: the per-thread apartment, the media
// platform start-up, the enumeration of registered transforms and the factories of media types,
// buffers and samples. Start-ups and shutdowns are counted so that every user can be checked for
// balance. `system_media_runtime()` is the program's runtime over the transform registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/media_transform.h"

namespace tessarin::media {

enum class Category : uint8_t { VideoEncoder };

// Enumeration flags.
inline constexpr uint32_t kEnumHardware = 0x04;
inline constexpr uint32_t kEnumSortAndFilter = 0x40;

struct TypeInfo {
  Guid major = Guid::Video;
  Guid subtype = Guid::Nv12;
};

inline constexpr uint32_t kMediaVersion = 0x00020070;
inline constexpr uint32_t kStartupFull = 0;

class MediaRuntime {
 public:
  virtual ~MediaRuntime() = default;

  // Joins the calling thread to the multithreaded apartment: hr::Ok, or hr::False when the
  // thread had already joined (balanced all the same by com_uninitialize).
  virtual MediaResult<uint32_t> com_initialize() = 0;
  virtual void com_uninitialize() = 0;
  virtual MediaStatus startup(uint32_t version, uint32_t flags) = 0;
  virtual MediaStatus shutdown() = 0;

  // The transforms of `category` that take `input` and give `output`; with kEnumHardware only
  // hardware ones. Entries may be null.
  virtual MediaResult<std::vector<std::shared_ptr<Activate>>> enum_transforms(
      Category category, uint32_t flags, const TypeInfo& input, const TypeInfo& output) = 0;

  virtual MediaResult<std::shared_ptr<MediaType>> create_media_type() = 0;
  virtual MediaResult<std::shared_ptr<MediaBuffer>> create_memory_buffer(uint32_t max_length) = 0;
  virtual MediaResult<std::shared_ptr<Sample>> create_sample() = 0;
};

// Counts of a runtime's start-ups and shutdowns, for balance checks.
struct RuntimeCounts {
  std::atomic<int64_t> com_initialized{0};    // successful com_initialize calls
  std::atomic<int64_t> com_uninitialized{0};
  std::atomic<int64_t> started{0};            // successful startup calls
  std::atomic<int64_t> shut_down{0};
};

class TransformRegistry;

// The program's runtime: plain in-memory objects and the transforms of `registry`.
class SystemMediaRuntime : public MediaRuntime {
 public:
  explicit SystemMediaRuntime(std::shared_ptr<TransformRegistry> registry);

  MediaResult<uint32_t> com_initialize() override;
  void com_uninitialize() override;
  MediaStatus startup(uint32_t version, uint32_t flags) override;
  MediaStatus shutdown() override;
  MediaResult<std::vector<std::shared_ptr<Activate>>> enum_transforms(
      Category category, uint32_t flags, const TypeInfo& input, const TypeInfo& output) override;
  MediaResult<std::shared_ptr<MediaType>> create_media_type() override;
  MediaResult<std::shared_ptr<MediaBuffer>> create_memory_buffer(uint32_t max_length) override;
  MediaResult<std::shared_ptr<Sample>> create_sample() override;

  const RuntimeCounts& counts() const { return counts_; }
  TransformRegistry& registry() { return *registry_; }

 private:
  std::shared_ptr<TransformRegistry> registry_;
  RuntimeCounts counts_;
  std::atomic<int64_t> live_startups_{0};
};

// The process's runtime over the production registry (hardware transforms found on this
// machine, then x264; the test build of the program may replace them, see transform_registry.h).
SystemMediaRuntime& system_media_runtime();

}  // namespace tessarin::media
