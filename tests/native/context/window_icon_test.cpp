/*
 * Checks how load_default_window_icon turns a list of icon images into one RGBA icon, and that the
 * built app context carries one. The fixture makes images whose pixels record their own size and
 * position, so each test can read back which image was used and how the bytes were reordered. The
 * tests cover the size taken from the system metric, the exact-size copy from BGRA to RGBA,
 * opacity taken from the mask when the colour has no alpha, and lists with no usable image, which
 * give no icon.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "context/window_icon.h"

namespace tessarin {
namespace {

// Builds icon-resource images whose pixels encode their size and position, so the test can tell
// which image was picked and that colour channels were reordered.
class IconFixture : public testing::Test {
 protected:
  // Each mask row is one bit per pixel padded to whole 32-bit words, e.g. size 16 or 32 gives 4
  // bytes and size 48 gives (79 / 32) * 4 = 8 bytes.
  static size_t mask_stride(uint32_t size) { return ((size + 31) / 32) * 4; }

  // Opaque square: B = size, G = x, R = y, A = 200.
  generated::IconImage add(uint32_t size) {
    std::string bgra;
    for (uint32_t y = 0; y < size; ++y) {
      for (uint32_t x = 0; x < size; ++x) {
        // char(size) keeps only the low byte, so a 256 image writes 0 here, which is why the 300
        // case below expects uint8_t(256).
        bgra += char(size);
        bgra += char(x);
        bgra += char(y);
        bgra += char(200);
      }
    }
    // An all-zero mask marks every pixel as shown.
    return keep(size, std::move(bgra), std::string(mask_stride(size) * size, '\0'));
  }

  generated::IconImage keep(uint32_t size, std::string bgra, std::string mask) {
    storage_.push_back(std::move(bgra));
    // The reference stays valid across the next push_back because a deque never moves existing
    // elements when it grows at the end.
    const std::string& colour = storage_.back();
    storage_.push_back(std::move(mask));
    return {size, colour, storage_.back()};
  }

  std::deque<std::string> storage_;  // stable addresses for the views
};

// Each axis takes its own metric, or 32 when that metric is zero or negative, so 0×48 yields a
// 32×48 icon.
TEST_F(IconFixture, SizeComesFromTheMetricWith32ForNonPositive) {
  const std::vector<generated::IconImage> images = {add(16), add(32), add(48), add(256)};
  struct Case {
    int metric_w, metric_h;
    uint32_t width, height;
    uint8_t picked;  // size of the image the pixels come from
  };
  const Case cases[] = {
      {0, 0, 32, 32, 32},
      {-1, -1, 32, 32, 32},
      {48, 48, 48, 48, 48},
      {16, 16, 16, 16, 16},
      {0, 48, 32, 48, 48},
      {48, -5, 48, 32, 48},
      {40, 40, 40, 40, 48},               // the next larger image, scaled down
      {300, 300, 300, 300, uint8_t(256)},  // the largest image, scaled up
  };
  for (const auto& c : cases) {
    const auto icon = load_default_window_icon(images, c.metric_w, c.metric_h);
    ASSERT_TRUE(icon.has_value()) << c.metric_w << "x" << c.metric_h;
    EXPECT_EQ(icon->width, c.width);
    EXPECT_EQ(icon->height, c.height);
    // The buffer is sized by the requested width and height, not by the source image, including
    // non-square results.
    ASSERT_EQ(icon->rgba.size(), size_t(c.width) * c.height * 4);
    // Byte 2 of the first RGBA pixel is blue, which holds the B byte written by add(), so it names
    // the source image.
    EXPECT_EQ(icon->rgba[2], uint8_t(c.picked)) << c.metric_w << "x" << c.metric_h;  // B -> blue
    EXPECT_EQ(icon->rgba[3], 200);
  }
}

TEST_F(IconFixture, ExactSizeIsReadUnscaledAsRgba) {
  const std::vector<generated::IconImage> images = {add(24), add(48)};
  const auto icon = load_default_window_icon(images, 48, 48);
  ASSERT_TRUE(icon.has_value());
  for (uint32_t y : {0u, 7u, 47u}) {
    for (uint32_t x : {0u, 13u, 47u}) {
      // Each pixel is 4 bytes in row-major order, e.g. (13, 7) starts at (7 * 48 + 13) * 4 = 1396.
      const uint8_t* p = &icon->rgba[(y * 48 + x) * 4];
      EXPECT_EQ(p[0], y);   // R
      EXPECT_EQ(p[1], x);   // G
      EXPECT_EQ(p[2], 48);  // B
      EXPECT_EQ(p[3], 200);
    }
  }
}

TEST_F(IconFixture, ColourWithoutAlphaTakesOpacityFromTheMask) {
  const uint32_t size = 32;
  std::string bgra(size * size * 4, '\x40');
  // Every alpha byte is zero, so the colour carries no opacity and the mask must supply it.
  for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = 0;
  // Left half transparent (mask bit set), right half shown.
  std::string mask(mask_stride(size) * size, '\0');
  for (uint32_t y = 0; y < size; ++y) {
    // Two 0xff bytes set the first 16 mask bits of each row, so x from 0 to 15 becomes transparent
    // and x from 16 to 31 becomes opaque.
    mask[y * mask_stride(size)] = '\xff';
    mask[y * mask_stride(size) + 1] = '\xff';
  }
  const std::vector<generated::IconImage> images = {keep(size, bgra, mask)};

  const auto icon = load_default_window_icon(images, 32, 32);
  ASSERT_TRUE(icon.has_value());
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      EXPECT_EQ(icon->rgba[(y * size + x) * 4 + 3], x < 16 ? 0 : 255) << x << "," << y;
    }
  }
  // Pixel (20, 5) is in the shown half, and its red byte keeps the colour value 0x40.
  EXPECT_EQ(icon->rgba[(5 * size + 20) * 4], 0x40);
}

TEST_F(IconFixture, MaskIgnoredWhenAnyPixelHasAlpha) {
  const uint32_t size = 32;
  std::string bgra(size * size * 4, '\0');
  // With one non-zero alpha the mask is ignored, so pixel 1 keeps alpha 0 even though its mask bit
  // says shown.
  bgra[3] = 9;  // one pixel with alpha: the colour's own alpha rules
  const std::vector<generated::IconImage> images = {
      keep(size, bgra, std::string(mask_stride(size) * size, '\0'))};
  const auto icon = load_default_window_icon(images, 32, 32);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->rgba[3], 9);
  EXPECT_EQ(icon->rgba[7], 0);
}

TEST_F(IconFixture, NoUsableImageGivesNoIcon) {
  EXPECT_FALSE(load_default_window_icon({}, 32, 32).has_value());

  const std::vector<generated::IconImage> monochrome = {
      keep(32, "", std::string(mask_stride(32) * 32 * 2, '\0'))};
  EXPECT_FALSE(load_default_window_icon(monochrome, 32, 32).has_value());

  const std::vector<generated::IconImage> short_pixels = {
      keep(32, std::string(100, '\1'), std::string(mask_stride(32) * 32, '\0'))};
  EXPECT_FALSE(load_default_window_icon(short_pixels, 32, 32).has_value());
}

// Uses the real embedded icon and expects the 32×32 size, then spot-checks a transparent corner,
// an opaque centre and a centre whose red and blue differ.
TEST(EmbeddedIcon, ContextCarriesTheProgramIconAtTheSystemSize) {
  const AppContext context = build_app_context();
  ASSERT_TRUE(context.default_icon.has_value());
  const RgbaImage& icon = *context.default_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 32u * 32 * 4);
  auto alpha = [&](uint32_t x, uint32_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // rounded corner
  EXPECT_EQ(alpha(16, 16), 255);
  const uint8_t* centre = &icon.rgba[(16 * 32 + 16) * 4];
  EXPECT_NE(centre[0], centre[2]);  // coloured, not grey
}

}  // namespace
}  // namespace tessarin
