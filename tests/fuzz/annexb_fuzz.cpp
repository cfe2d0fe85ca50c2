// Annex-B normalisation of encoder output and the NAL scan: output that is not empty begins with
// a start code and is never longer than the input, input without a start code is rewritten with
// 4-byte ones; the scan and the diagnostic head accept any bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "h264/annexb.h"

namespace {

bool starts_with_long_start_code(std::span<const uint8_t> b) {
  return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

bool starts_with_start_code(std::span<const uint8_t> b) {
  return (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) || starts_with_long_start_code(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  const std::vector<uint8_t> out = tessarin::to_annex_b(input);
  FUZZ_CHECK(out.size() <= input.size());
  if (!out.empty()) FUZZ_CHECK(starts_with_start_code(out));
  if (!out.empty() && !starts_with_start_code(input)) FUZZ_CHECK(starts_with_long_start_code(out));

  for (const auto bytes : {std::span<const uint8_t>(input), std::span<const uint8_t>(out)}) {
    for (uint8_t type = 0; type < 32; ++type) (void)tessarin::contains_nal_type(bytes, type);
    // A 4-byte start code followed by a unit header holds that header's type.
    if (starts_with_long_start_code(bytes) && bytes.size() >= 5)
      FUZZ_CHECK(tessarin::contains_nal_type(bytes, bytes[4] & 0x1F));
    const auto head = tessarin::hex_head(bytes);
    FUZZ_CHECK(head.size() == (bytes.size() < 24 ? bytes.size() : 24));
  }
  return 0;
}
