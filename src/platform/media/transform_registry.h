// The registered encoder transforms. Each entry says what it takes and gives and whether it is
// hardware; enumeration answers the entries that match, hardware ones first. A hardware
// enumeration answers only hardware entries unless the registry lets software answer it too.
// The production registry holds one VA-API entry per render node that can encode H.264 from NV12
// (none on a machine without such a GPU) and, after them, the x264 software transform, which
// answers the encoder's hardware enumeration: on Linux a real-time software encoder does the work
// a GPU encoder does elsewhere, so H.264 is sent wherever libx264 is there, and a GPU encoder,
// where one exists, is still taken first.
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
  // Software entries then answer hardware enumerations too (after every hardware entry).
  void let_software_stand_in_for_hardware(bool on);
  // Forgets every entry (the test build of the program replaces this machine's encoders).
  void clear();

  std::vector<std::shared_ptr<Activate>> enumerate(Category category, uint32_t flags,
                                                   const TypeInfo& input, const TypeInfo& output) const;
  std::vector<TransformEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TransformEntry> entries_;
  bool software_stands_in_ = false;
};

// The production registry: VA-API entries for this machine's capable render nodes, then x264;
// the test build's hook may then replace them. Built once per process.
std::shared_ptr<TransformRegistry> production_registry();

}  // namespace tessarin::media
