/*
 * Tests how the WebView2 browser-arguments value is built and applied. compute_browser_arguments
 * takes the variable's raw value and falls back to the defaults when there is no value, or when it
 * is empty or only blanks. Otherwise it keeps the value, blanks included, and appends the
 * screen-capture flag unless the flag's text already appears anywhere in it.
 * apply_webview2_arguments reads the variable, writes the result back and logs it.
 */
#include "app/browser_args.h"

#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "fakes/temp_dir.h"

namespace tessarin {
namespace {

TEST(BrowserArguments, FromTheVariablesValue) {
  const std::string flag = "--auto-select-screen-capture-source";
  const std::string defaults = "--disable-http2 --disable-quic --auto-select-screen-capture-source";
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    std::string expected;
  };
  // The ideographic space U+3000 counts as a blank. Appending adds exactly one space, so "--foo  "
  // becomes "--foo" plus three spaces and the flag. The last two cases show that the flag's text
  // inside a longer token is enough to suppress appending.
  const Case cases[] = {
      {"unset or invalid UTF-8", std::nullopt, defaults},
      {"empty", "", defaults},
      {"blanks only", " \t \u3000", defaults},
      {"one unrelated flag", "--foo", "--foo " + flag},
      {"trailing blanks stay", "--foo  ", "--foo   " + flag},
      {"leading blanks stay", "  --foo", "  --foo " + flag},
      {"exactly the flag", flag, flag},
      {"flag inside a longer token", "--x " + flag + "=1", "--x " + flag + "=1"},
      {"flag glued to a prefix", "x" + flag, "x" + flag},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_browser_arguments(c.raw), c.expected) << c.name;
}

TEST(BrowserArguments, ApplySetsTheVariableAndLogsIt) {
  testing::LogCapture capture;
  // Expected result: the appended value is returned, left in the environment, and logged exactly
  // once at INFO under the webview2 module.
  testing::ScopedEnv env(kBrowserArgumentsVariable, "--foo");
  EXPECT_EQ(apply_webview2_arguments(), "--foo --auto-select-screen-capture-source");
  EXPECT_STREQ(std::getenv(kBrowserArgumentsVariable), "--foo --auto-select-screen-capture-source");
  EXPECT_EQ(capture.count("INFO", "webview2", "WebView2 附加参数: --foo --auto-select-screen-capture-source"), 1u);
}

TEST(BrowserArguments, ApplyReplacesAValueThatIsNotUtf8WithTheDefaults) {
  // The single byte 0xFF makes the value invalid UTF-8, so the whole value is replaced by the
  // defaults, including the readable "--foo".
  testing::ScopedEnv env(kBrowserArgumentsVariable, "--foo\xFF");
  EXPECT_EQ(apply_webview2_arguments(), "--disable-http2 --disable-quic --auto-select-screen-capture-source");
  EXPECT_STREQ(std::getenv(kBrowserArgumentsVariable),
               "--disable-http2 --disable-quic --auto-select-screen-capture-source");
}

}  // namespace
}  // namespace tessarin
