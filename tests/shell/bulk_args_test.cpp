// Putting the long strings of a call back into its arguments: every string lands where its
// placeholder was, and a call whose placeholders and strings do not match is refused.
#include "shell/bulk_args.h"

#include <gtest/gtest.h>

namespace tessarin::shell {
namespace {

TEST(RestoreBulk, PutsEveryStringWherePlaceholderWas) {
  std::string long_text(70000, 'x');
  long_text += "中文😀";
  auto args = Json::parse(R"({"a":{"__shellBulk":1},"list":[1,{"deep":{"__shellBulk":0}}],
                              "shaped":{"__shellBulk":0,"other":true},"s":"short"})");
  ASSERT_TRUE(restore_bulk(args, {"first", long_text}));
  EXPECT_EQ(args["a"], long_text);
  EXPECT_EQ(args["list"][1]["deep"], "first");
  // Only an object with the one key is a placeholder.
  EXPECT_EQ(args["shaped"], Json::parse(R"({"__shellBulk":0,"other":true})"));
  EXPECT_EQ(args["s"], "short");

  auto whole = Json::parse(R"({"__shellBulk":0})");
  ASSERT_TRUE(restore_bulk(whole, {"the whole argument"}));
  EXPECT_EQ(whole, "the whole argument");

  auto none = Json::parse(R"({"n":[1,2,{"m":null}]})");
  ASSERT_TRUE(restore_bulk(none, {}));
  EXPECT_EQ(none, Json::parse(R"({"n":[1,2,{"m":null}]})"));
}

TEST(RestoreBulk, RefusesPlaceholdersAndStringsThatDoNotMatch) {
  struct Case {
    const char* args;
    size_t strings;
  };
  const Case cases[] = {
      {R"({"a":{"__shellBulk":1}})", 1},                          // names a string not sent
      {R"({"a":{"__shellBulk":0}})", 0},                          // no strings at all
      {R"({"a":{"__shellBulk":-1}})", 1},                         // not an index
      {R"({"a":{"__shellBulk":"0"}})", 1},
      {R"({"a":{"__shellBulk":0.5}})", 1},
      {R"({"a":{"__shellBulk":0},"b":{"__shellBulk":0}})", 1},    // one string named twice
      {R"({"a":{"__shellBulk":0}})", 2},                          // a string named nowhere
      {R"({"a":"short"})", 1},
  };
  for (const auto& c : cases) {
    auto args = Json::parse(c.args);
    auto restored = restore_bulk(args, std::vector<std::string>(c.strings, "text"));
    EXPECT_FALSE(restored) << c.args << " with " << c.strings << " strings";
  }
}

}  // namespace
}  // namespace tessarin::shell
