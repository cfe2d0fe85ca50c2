// Annex-B normalisation of encoder output, the NAL type search and the diagnostic hex head.
#include "h264/annexb.h"

#include <gtest/gtest.h>

namespace tessarin {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins byte pieces in order, so each case reads as start code, payload, start code, payload.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes filler(size_t n, uint8_t v = 0x5A) { return Bytes(n, v); }

struct AnnexBCase {
  const char* name;
  Bytes in;
  Bytes want;
};

TEST(AnnexB, Normalisation) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1F};
  // Length prefixes are 4-byte big-endian. In the truncated case, 00 00 00 0A is a 10-byte unit,
  // then a prefix claims 5 bytes with only 3 left, so only the first unit comes out with a start
  // code. In the lookalike cases, 00 00 01 00 read as a length is 256: 256 following bytes make an
  // exact chain, but 255 do not fit.
  const AnnexBCase cases[] = {
      {"4-byte start code stays", cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1, 0x65, 1, 2}}),
       cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1, 0x65, 1, 2}})},
      {"3-byte start code stays", cat({{0, 0, 1}, sps, {0, 0, 1, 0x65, 9}}), cat({{0, 0, 1}, sps, {0, 0, 1, 0x65, 9}})},
      {"length-prefixed units get start codes", cat({{0, 0, 0, 4}, sps, {0, 0, 0, 2, 0x65, 7}}),
       cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1, 0x65, 7}})},
      {"a truncated second unit is dropped", cat({{0, 0, 0, 0x0A}, filler(10), {0, 0, 0, 5}, filler(3)}),
       cat({{0, 0, 0, 1}, filler(10)})},
      {"a first unit longer than the bytes gives nothing", cat({{0, 0, 0, 0x20}, filler(8)}), {}},
      {"empty", {}, {}},
      {"3 bytes", {0, 0, 1}, {}},
      // A first unit of 256..511 bytes begins 00 00 01; an exact length chain is read as such.
      {"length prefix that looks like a start code", cat({{0, 0, 1, 0x00}, filler(256)}),
       cat({{0, 0, 0, 1}, filler(256)})},
      {"start code whose length reading does not fit stays", cat({{0, 0, 1, 0x00}, filler(255)}),
       cat({{0, 0, 1, 0x00}, filler(255)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_annex_b(c.in), c.want);
  }
}

struct NalCase {
  const char* name;
  Bytes bytes;
  uint8_t type;
  bool want;
};

// The type is the low 5 bits of the byte after a start code: 0x67 and 0x27 give 7, 0x65 gives 5
// and 0x41 gives 1. A start code with no byte after it matches nothing.
TEST(AnnexB, ContainsNalType) {
  const NalCase cases[] = {
      {"SPS after 4-byte start code", {0, 0, 0, 1, 0x67, 0x42}, 7, true},
      {"IDR after 3-byte start code", {0, 0, 1, 0x65, 0x88}, 5, true},
      {"type in the second unit", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65, 1}, 5, true},
      {"only the low 5 bits count", {0, 0, 0, 1, 0x27, 0x42}, 7, true},
      {"absent type", {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x68, 1}, 5, false},
      {"4-byte start code with nothing after it", {9, 0, 0, 0, 1}, 1, false},
      {"3-byte start code as the last bytes", {9, 9, 0, 0, 1}, 0, false},
      {"zeros without a start code", {0, 0, 2, 0x65, 0, 0, 3, 0x65}, 5, false},
      {"too short", {0, 0, 1}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contains_nal_type(c.bytes, c.type), c.want);
  }
}

TEST(AnnexB, HexHeadIsAtMost24LowerCaseBytes) {
  Bytes b;
  // The uint8_t cast wraps 0xF0 + 16 to 0x00, so index 15 is ff and index 16 is 00. Of the 30
  // bytes, only the first 24 are kept.
  for (int i = 0; i < 30; ++i) b.push_back(static_cast<uint8_t>(0xF0 + i));
  auto head = hex_head(b);
  ASSERT_EQ(head.size(), 24u);
  EXPECT_EQ(head[0], "f0");
  EXPECT_EQ(head[15], "ff");
  EXPECT_EQ(head[16], "00");
  // Each byte is two lower-case digits with a leading zero, so 0x0A gives "0a".
  EXPECT_EQ(hex_head(Bytes{0x0A, 0xBC}), (std::vector<std::string>{"0a", "bc"}));
  EXPECT_TRUE(hex_head(Bytes{}).empty());
}

}  // namespace
}  // namespace tessarin
