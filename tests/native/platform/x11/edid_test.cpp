#include "platform/x11/edid.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tessarin {
namespace {

// A base EDID block whose four descriptors are given as (tag, 13 text bytes); tag 0 leaves a
// detailed timing (non-zero pixel clock) in that place.
std::vector<uint8_t> edid(std::vector<std::pair<uint8_t, std::string>> descriptors) {
  std::vector<uint8_t> b(128, 0);
  const std::array<uint8_t, 8> header{0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::copy(header.begin(), header.end(), b.begin());
  size_t offset = 54;
  for (auto& [tag, text] : descriptors) {
    if (tag == 0) {
      b[offset] = 0x3a, b[offset + 1] = 0x02;  // 5.7 MHz pixel clock: a timing, not text
    } else {
      b[offset + 3] = tag;
      for (size_t i = 0; i < 13; ++i) b[offset + 5 + i] = i < text.size() ? uint8_t(text[i]) : 0x20;
    }
    offset += 18;
  }
  return b;
}

TEST(Edid, MonitorNameDescriptor) {
  const struct {
    std::vector<uint8_t> bytes;
    std::optional<std::string> name;
  } cases[] = {
      {edid({{0, ""}, {0xff, "SN12345\n"}, {0xfc, "DELL U2720Q\n"}, {0xfd, ""}}), "DELL U2720Q"},
      {edid({{0xfc, "ABCDEFGHIJKLM"}}), "ABCDEFGHIJKLM"},  // 13 characters, no line end
      {edid({{0xfc, "\n"}}), ""},
      {edid({{0xfc, "LG  "}}), "LG"},
      {edid({{0, ""}, {0xff, "SN1\n"}}), std::nullopt},
      {edid({{0xfc, "Caf\xe9\n"}}), std::nullopt},
      {std::vector<uint8_t>(127, 0), std::nullopt},
      {[] {
         auto b = edid({{0xfc, "X\n"}});
         b[1] = 0;
         return b;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edid_monitor_name(c.bytes), c.name);
  }
}

}  // namespace
}  // namespace tessarin
