// Strict Base64: whatever the decoder accepts re-encodes to exactly the same text (one encoding
// per byte string), and the encoding of any bytes is accepted and decodes back to them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "fuzz_check.h"

namespace {

// The standard encoding with "=" padding, written out here as the reference.
std::string encode(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    const size_t n = size - i < 3 ? size - i : 3;
    uint32_t bits = uint32_t{data[i]} << 16;
    if (n > 1) bits |= uint32_t{data[i + 1]} << 8;
    if (n > 2) bits |= data[i + 2];
    out += kAlphabet[bits >> 18 & 63];
    out += kAlphabet[bits >> 12 & 63];
    out += n > 1 ? kAlphabet[bits >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = tessarin::base64::decode_strict(text);
  if (decoded) {
    FUZZ_CHECK(encode(decoded->data(), decoded->size()) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }

  const std::string encoded = encode(data, size);
  const auto back = tessarin::base64::decode_strict(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == std::vector<uint8_t>(data, data + size));
  return 0;
}
