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
    const char* error;  // a part of the refusal
  };
  const Case cases[] = {
      {R"({"a":{"__shellBulk":1}})", 1, "missing (1)"},                    // names a string not sent
      {R"({"a":{"__shellBulk":0}})", 0, "missing (0)"},                    // no strings at all
      {R"({"a":{"__shellBulk":-1}})", 1, "missing (-1)"},                  // not an index
      {R"({"a":{"__shellBulk":"0"}})", 1, "missing (\"0\")"},
      {R"({"a":{"__shellBulk":0.5}})", 1, "missing (0.5)"},
      {R"({"a":{"__shellBulk":0},"b":{"__shellBulk":0}})", 1, "long string 0 of the arguments is named twice"},
      // One string named twice while another goes unnamed: as many placeholders as strings.
      {R"({"a":{"__shellBulk":0},"b":{"__shellBulk":0}})", 2, "long string 0 of the arguments is named twice"},
      {R"([{"__shellBulk":1},{"__shellBulk":0},{"__shellBulk":1}])", 2, "long string 1 of the arguments is named twice"},
      {R"({"a":{"__shellBulk":0}})", 2, "1 long strings of the arguments are named nowhere"},
      {R"({"a":"short"})", 1, "1 long strings of the arguments are named nowhere"},
  };
  for (const auto& c : cases) {
    auto args = Json::parse(c.args);
    auto restored = restore_bulk(args, std::vector<std::string>(c.strings, "text"));
    ASSERT_FALSE(restored) << c.args << " with " << c.strings << " strings";
    EXPECT_NE(restored.error().find(c.error), std::string::npos) << c.args << " with " << c.strings << " strings: " << restored.error();
  }
}

// Arguments nested kMaxArgsDepth arrays and objects deep are walked; deeper ones are refused
// before anything walks them further, however deep (the page's bridge cannot send such depths,
// but nothing stops other senders).
TEST(RestoreBulk, RefusesArgumentsNestedTooDeep) {
  auto nested = [](size_t levels, const char* open, const char* close, const std::string& inner) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string placeholder = R"({"__shellBulk":0})";
  struct Case {
    size_t levels;
    const char* open;
    const char* close;
    bool with_string;  // a placeholder at the bottom
    bool accepted;
  };
  const Case cases[] = {
      {kMaxArgsDepth, R"({"a":)", "}", false, true},
      {kMaxArgsDepth, "[", "]", false, true},
      {kMaxArgsDepth - 1, "[", "]", true, true},  // the placeholder object is the last level
      {kMaxArgsDepth + 1, R"({"a":)", "}", false, false},
      {kMaxArgsDepth + 1, "[", "]", false, false},
      {kMaxArgsDepth, "[", "]", true, false},
      {100000, R"({"a":)", "}", false, false},
      {100000, "[", "]", false, false},
      {100000, R"({"a":)", "}", true, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.levels) + " levels of " + c.open + (c.with_string ? " with a long string" : "");
    auto args = Json::parse(nested(c.levels, c.open, c.close, c.with_string ? placeholder : "1"));
    auto strings = c.with_string ? std::vector<std::string>{"long"} : std::vector<std::string>{};
    auto restored = restore_bulk(args, std::move(strings));
    if (c.accepted) {
      EXPECT_TRUE(restored) << what << ": " << restored.error();
      EXPECT_EQ(args.dump(), nested(c.levels, c.open, c.close, c.with_string ? R"("long")" : "1")) << what;
    } else {
      ASSERT_FALSE(restored) << what;
      EXPECT_EQ(restored.error(), "the arguments nest deeper than " + std::to_string(kMaxArgsDepth) + " levels") << what;
    }
  }
}

}  // namespace
}  // namespace tessarin::shell
