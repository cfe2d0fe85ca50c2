// Screenshot file names: whatever the page proposes, the name is one plain file name in the
// folder: only ASCII letters, digits, ".", "_" and "-", never "." or "..", ending in ".png".
// The first input byte chooses between an absent and a given proposal.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "host/file_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> proposed;
  if (size > 0 && data[0] != 0) proposed.emplace(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string name = tessarin::screenshot_file_name(proposed, 1700000000123);

  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos);
  for (char c : name) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         c == '.' || c == '_' || c == '-';
    FUZZ_CHECK(allowed);
  }
  FUZZ_CHECK(name.size() >= 4);
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  FUZZ_CHECK(tail == ".png");
  return 0;
}
