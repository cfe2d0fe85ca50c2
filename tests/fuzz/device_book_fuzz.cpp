// The stored device book and recent connections: an answer or an error text for any text, and
// an accepted list written back as JSON reads as the same list. The first input byte chooses
// the list kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "host/device_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const auto recent = tessarin::parse_recent_connections(text);
    if (!recent) {
      FUZZ_CHECK(!recent.error().empty());
      return 0;
    }
    const auto again = tessarin::parse_recent_connections(tessarin::recent_connections_to_json(*recent));
    FUZZ_CHECK(again.has_value() && *again == *recent);
  } else {
    const auto devices = tessarin::parse_devices(text);
    if (!devices) {
      FUZZ_CHECK(!devices.error().empty());
      return 0;
    }
    const auto again = tessarin::parse_devices(tessarin::devices_to_json(*devices));
    FUZZ_CHECK(again.has_value() && *again == *devices);
  }
  return 0;
}
