// The strict JSON reader: it answers a value or an error text for any bytes; what it accepts
// the plain parser reads as the same value, and a reader that lets every member repeat accepts
// it too; the accepted value written out (no repeats left) reads back strictly as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessarin::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto strict = tessarin::parse_json_strict(text);
  const auto lenient = tessarin::parse_json_strict(text, [](size_t, std::string_view) { return false; });
  // Only the members named "id" at the outermost level must be unique.
  const auto some = tessarin::parse_json_strict(text, [](size_t depth, std::string_view name) {
    return depth == 0 && name == "id";
  });
  const Json plain = Json::parse(text, nullptr, /*allow_exceptions=*/false);

  FUZZ_CHECK(lenient.has_value() == !plain.is_discarded());
  if (lenient) FUZZ_CHECK(*lenient == plain);
  if (strict) {
    FUZZ_CHECK(some.has_value() && *some == plain && *strict == plain);
    const auto again = tessarin::parse_json_strict(strict->dump());
    FUZZ_CHECK(again.has_value() && *again == *strict);
  } else {
    FUZZ_CHECK(!strict.error().empty());
  }
  if (some) FUZZ_CHECK(lenient.has_value());
  return 0;
}
