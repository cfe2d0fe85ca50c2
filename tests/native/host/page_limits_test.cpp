// The host's limits that the pages keep (host/page_limits.h) against ui/config.js: the build writes
// the native values there, but the pages served raw (tests/ui) keep the file's own numbers, which
// must therefore be the native ones, each exported under its marker's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/temp_dir.h"
#include "host/page_limits.h"

namespace tessarin {
namespace {

TEST(PageLimits, ConfigJsExportsEachUnderItsMarkerWithTheNativeValue) {
  const auto config = testing::read_text(std::filesystem::path(TESSARIN_SOURCE_DIR) / "ui/config.js");
  ASSERT_TRUE(config.has_value());
  for (const auto& limit : PAGE_LIMITS) {
    const std::string name(limit.name);
    const std::string marker = "/*@build:" + name + "*/";
    const std::string declaration = "export const " + name + " = " + marker;
    const size_t at = config->find(declaration);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_EQ(config->find(marker), config->rfind(marker)) << name << " is marked more than once";
    const size_t start = config->find_first_not_of(" \t", at + declaration.size());
    const size_t end = config->find_first_not_of("0123456789", start);
    ASSERT_NE(end, start) << name << ": no number after its marker";
    EXPECT_EQ(config->substr(start, end - start), std::to_string(limit.value)) << name;
  }
}

}  // namespace
}  // namespace tessarin
