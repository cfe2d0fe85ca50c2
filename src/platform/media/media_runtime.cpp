/*
 * Runs the media runtime over a transform registry. A thread-local depth tracks apartment joins
 * per thread. An atomic count of live start-ups gates enumeration. The factories hand back new
 * plain in-memory objects. Each counted call also bumps its entry in counts_, so that start-ups
 * and shutdowns can be checked for balance.
 */
#include "platform/media/media_runtime.h"

#include "platform/media/transform_registry.h"

namespace tessarin::media {
namespace {

// Per-thread nesting depth of com_initialize calls; only the first join on a thread answers
// hr::Ok.
thread_local int apartment_depth = 0;

}  // namespace

SystemMediaRuntime::SystemMediaRuntime(std::shared_ptr<TransformRegistry> registry)
    : registry_(std::move(registry)) {}

MediaResult<uint32_t> SystemMediaRuntime::com_initialize() {
  counts_.com_initialized++;
  // Post-increment: at depth 0 the call answers Ok and the depth becomes 1; a second call on the
  // same thread sees 1 and answers False, yet both are counted.
  return apartment_depth++ == 0 ? hr::Ok : hr::False;
}

void SystemMediaRuntime::com_uninitialize() {
  // Guarded so that an unmatched call cannot push the depth below zero; the call is still counted.
  if (apartment_depth > 0) --apartment_depth;
  counts_.com_uninitialized++;
}

MediaStatus SystemMediaRuntime::startup(uint32_t version, uint32_t) {
  if (version != kMediaVersion) return media_fail(hr::InvalidArg, "媒体平台版本不符");
  live_startups_++;
  counts_.started++;
  return {};
}

MediaStatus SystemMediaRuntime::shutdown() {
  int64_t live = live_startups_.load();
  // compare_exchange_weak reloads `live` on failure, so a shutdown only succeeds while the count
  // is positive; after one startup, two racing shutdowns cannot both succeed, because the loser
  // sees 0 and fails with Shutdown.
  do {
    if (live <= 0) return media_fail(hr::Shutdown);
  } while (!live_startups_.compare_exchange_weak(live, live - 1));
  counts_.shut_down++;
  return {};
}

MediaResult<std::vector<std::shared_ptr<Activate>>> SystemMediaRuntime::enum_transforms(
    Category category, uint32_t flags, const TypeInfo& input, const TypeInfo& output) {
  // Enumeration needs at least one start-up that has not been shut down.
  if (live_startups_.load() <= 0) return media_fail(hr::Shutdown, "媒体平台未启动");
  return registry_->enumerate(category, flags, input, output);
}

MediaResult<std::shared_ptr<MediaType>> SystemMediaRuntime::create_media_type() {
  return std::make_shared<MediaType>();
}

MediaResult<std::shared_ptr<MediaBuffer>> SystemMediaRuntime::create_memory_buffer(uint32_t max_length) {
  return std::make_shared<MediaBuffer>(max_length);
}

MediaResult<std::shared_ptr<Sample>> SystemMediaRuntime::create_sample() { return std::make_shared<Sample>(); }

SystemMediaRuntime& system_media_runtime() {
  static SystemMediaRuntime runtime(production_registry());
  return runtime;
}

}  // namespace tessarin::media
