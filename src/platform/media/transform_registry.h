// The registered encoder transforms. Each entry says what it takes and gives and whether it is
// hardware; enumeration answers the entries that match, hardware ones only when asked so.
// The production registry holds one VA-API entry per render node that can encode H.264 from NV12
// (none on a machine without such a GPU). Software transforms are registered only by tests: a
// test registry may let them answer a hardware enumeration, so that the hardware path can be run
// end to end on any machine.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/media_runtime.h"

namespace tessarin::media {

struct TransformEntry {
  std::string name;
  Category category = Category::VideoEncoder;
  bool hardware = false;
  TypeInfo input;
  TypeInfo output;
  std::function<std::shared_ptr<Activate>()> make;
};

class TransformRegistry {
 public:
  void add(TransformEntry entry);
  // Test registries only: software entries then answer hardware enumerations too.
  void let_software_stand_in_for_hardware(bool on);

  std::vector<std::shared_ptr<Activate>> enumerate(Category category, uint32_t flags,
                                                   const TypeInfo& input, const TypeInfo& output) const;
  std::vector<TransformEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TransformEntry> entries_;
  bool software_stands_in_ = false;
};

// The production registry: VA-API entries for this machine's capable render nodes, then
// whatever the test build's hook adds. Built once per process.
std::shared_ptr<TransformRegistry> production_registry();

}  // namespace tessarin::media
