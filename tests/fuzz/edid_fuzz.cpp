// EDID monitor names: a name found is at most 13 printable ASCII characters without trailing
// spaces, and only a block of at least 128 bytes with the fixed header has one.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "platform/x11/edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto name = tessarin::edid_monitor_name(std::span<const uint8_t>(data, size));
  if (!name) return 0;
  FUZZ_CHECK(size >= 128);
  static constexpr uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  for (size_t i = 0; i < 8; ++i) FUZZ_CHECK(data[i] == kHeader[i]);
  FUZZ_CHECK(name->size() <= 13);
  for (char c : *name) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  FUZZ_CHECK(name->empty() || name->back() != ' ');
  return 0;
}
