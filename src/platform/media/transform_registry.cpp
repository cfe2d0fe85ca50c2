#include "platform/media/transform_registry.h"

#include "platform/media/vaapi_h264.h"
#include "platform/media/x264_h264.h"

// Defined only by the test build of the program (tests/hooks/): may replace the transforms.
extern void tessarin_test_register_transforms(tessarin::media::TransformRegistry& registry) __attribute__((weak));

namespace tessarin::media {

void TransformRegistry::add(TransformEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

void TransformRegistry::let_software_stand_in_for_hardware(bool on) {
  std::lock_guard lock(mutex_);
  software_stands_in_ = on;
}

std::vector<std::shared_ptr<Activate>> TransformRegistry::enumerate(Category category, uint32_t flags,
                                                                    const TypeInfo& input,
                                                                    const TypeInfo& output) const {
  std::lock_guard lock(mutex_);
  // Each match calls make() while the lock is held, so every enumeration gets new Activate
  // objects.
  std::vector<std::shared_ptr<Activate>> found;
  auto matches = [&](const TransformEntry& e) {
    if (e.category != category) return false;
    if (e.input.major != input.major || e.input.subtype != input.subtype) return false;
    if (e.output.major != output.major || e.output.subtype != output.subtype) return false;
    return !(flags & kEnumHardware) || e.hardware || software_stands_in_;
  };
  // Sorting puts hardware first, as a hardware enumeration is meant to prefer it.
  for (bool hardware_pass : {true, false})
    for (const TransformEntry& e : entries_)
      if (e.hardware == hardware_pass && matches(e)) found.push_back(e.make());
  return found;
}

void TransformRegistry::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<TransformEntry> TransformRegistry::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read the entries without holding the lock.
  return entries_;
}

std::shared_ptr<TransformRegistry> production_registry() {
  // A function-local static: its initialiser runs once per process, even with concurrent first
  // calls, and later calls share the same registry.
  static std::shared_ptr<TransformRegistry> registry = [] {
    auto r = std::make_shared<TransformRegistry>();
    for (TransformEntry& e : vaapi_h264_entries()) r->add(std::move(e));
    r->add(x264_transform_entry());
    r->let_software_stand_in_for_hardware(true);
    // The hook is a weak declaration, so in a build that does not define it its address is null
    // and the call is skipped.
    if (tessarin_test_register_transforms) tessarin_test_register_transforms(*r);
    return r;
  }();
  return registry;
}

}  // namespace tessarin::media
