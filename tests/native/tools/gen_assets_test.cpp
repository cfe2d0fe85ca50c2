// The build-time generator (tools/gen_assets) run on small fixture folders: the page settings and
// the host's limits it writes into the scripts and the ones it refuses, and the pages it embeds
// with their scripts and stylesheets inline. The generated source is read back the way
// the program reads its table: keys and Brotli streams, decompressed by the program's decoder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "context/asset_table.h"
#include "fakes/temp_dir.h"
#include "host/page_limits.h"

// Declared here so posix_spawn can hand the test's own environment to the generator.
extern char** environ;

namespace tessarin {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// exit_code stays -1 when the generator could not be started or did not exit normally; assets
// stays empty unless an output file was written.
struct Outcome {
  int exit_code = -1;
  std::string error;  // what the generator wrote to stderr
  bool wrote_output = false;
  Files assets;  // key without the leading "/" -> content as embedded
};

// The byte strings of the generated source's std::string_view(...) expressions between `begin`
// and `end`: each is one or more literals of printable characters and three-digit octal escapes,
// followed by its size.
std::vector<std::string> views_between(const std::string& source, const std::string& begin,
                                       const std::string& end) {
  std::vector<std::string> views;
  // When begin is absent, searching for end from npos also gives npos, so the single check below
  // covers both.
  const size_t from = source.find(begin);
  const size_t to = source.find(end, from);
  if (from == std::string::npos || to == std::string::npos) {
    ADD_FAILURE() << "no " << begin << " table in the generated source";
    return views;
  }
  constexpr std::string_view kOpen = "std::string_view(";
  // find answers npos once no view is left, and npos is never below to, so the loop ends there;
  // views after the end marker are never read.
  for (size_t at = source.find(kOpen, from); at < to; at = source.find(kOpen, at)) {
    at += kOpen.size();
    std::string bytes;
    // Reads adjacent quoted pieces, skipping whitespace between them, and joins their bytes into
    // one string until something other than a quote follows, e.g. "ab" then "\060" on the next
    // line gives "ab0".
    while (true) {
      while (std::isspace(static_cast<unsigned char>(source[at]))) ++at;
      if (source[at] != '"') break;
      // The piece ends at the first quote that is not inside an escape.
      for (++at; source[at] != '"'; ++at) {
        if (source[at] == '\\') {
          // An escape is read as exactly three octal digits, e.g. \377 gives byte 255; at lands on
          // the last digit and the loop's ++at steps past it.
          bytes += char(std::stoi(source.substr(at + 1, 3), nullptr, 8));
          at += 3;
        } else {
          bytes += source[at];
        }
      }
      // Steps past the closing quote before looking for another piece.
      ++at;
    }
    // Checking the size the generator wrote against the decoded length catches a parse that
    // dropped or added bytes.
    EXPECT_EQ(source.substr(at, 2), ", ");
    EXPECT_EQ(std::stoul(source.substr(at + 2)), bytes.size());
    views.push_back(std::move(bytes));
  }
  return views;
}

// Each test gets its own temporary folder; run adds files to dir/ui without clearing it, so tests
// that run several cases remove ui between them.
class GenAssets : public ::testing::Test {
 protected:
  // Runs the generator on a ui folder holding `files`, with the given extra arguments.
  Outcome run(const Files& files, const std::vector<std::string>& extra) {
    const fs::path ui = dir / "ui";
    fs::create_directories(ui);
    for (const auto& [name, content] : files) testing::write_text(ui / name, content);
    const fs::path out = dir / "out.cpp";
    const fs::path err = dir / "stderr.txt";
    // Removing the old output makes wrote_output describe this run alone, not an earlier run in
    // the same test.
    fs::remove(out);

    // TESSARIN_GEN_ASSETS and TESSARIN_SOURCE_DIR are paths fixed at compile time; the same icon
    // is passed on every run, and the extra arguments follow the fixed ones.
    std::vector<std::string> args = {TESSARIN_GEN_ASSETS, "--out", out.string(), "--ui", ui.string(),
                                     "--icon", (fs::path(TESSARIN_SOURCE_DIR) / "icons/icon.png").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers point into args, which outlives the spawn; argv ends with the null that
    // exec-style calls require.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr goes to a file truncated on each run, so outcome.error never holds text
    // from a previous case.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the generator.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0];
      return outcome;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and is reported as -1.
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.error = testing::read_text(err).value_or("");
    const auto source = testing::read_text(out);
    outcome.wrote_output = source.has_value();
    if (!source) return outcome;

    // Views come in pairs, a key starting with "/" and then its Brotli stream; i + 1 < size skips
    // a trailing unpaired view, and substr(1) drops the slash.
    const auto views = views_between(*source, "kAssets{{", "}};");
    for (size_t i = 0; i + 1 < views.size(); i += 2) {
      const std::string& stream = views[i + 1];
      const auto plain = brotli_decompress({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()});
      EXPECT_TRUE(plain.has_value()) << views[i];
      // A stream that fails to decompress fails the test and is recorded as empty content.
      outcome.assets[views[i].substr(1)] = plain.value_or("");
    }
    return outcome;
  }

  testing::TempDir dir;
};

// The marker must be followed by a double-quoted literal that is replaced whole, escaped quotes
// and backslashes included; plain.js has the text but no marker, and STUN, never set, keeps its
// default.
TEST_F(GenAssets, SetReplacesTheLiteralAfterEveryMarkerInEveryScript) {
  // The image holds a NUL byte, so the length is passed explicitly; sizeof counts the terminating
  // NUL, hence the - 1.
  static const char kImage[] = "\x89PNG\r\n\x1a\n/*@build:SITE*/ \"\0\xff\"";
  const Files ui = {
      {"config.js",
       "var SITE = /*@build:SITE*/ \"http://127.0.0.1:8787/api/signal\";\n"
       "var STUN = /*@build:STUN*/\t\"stun.default.example\"; // default\n"},
      {"pages/host.js",
       "const a = x ? x : /*@build:SITE*/\"http://127.0.0.1:8787/api/signal\", "
       "b = /*@build:SITE*/ \"old \\\"quoted\\\" \\\\\";\n"},
      {"plain.js", "var unrelated = \"http://127.0.0.1:8787/api/signal\";\n"},
      // Only scripts carry settings: other files, images above all, are embedded as they are.
      {"page.html", "<script>var s = /*@build:SITE*/ \"http://127.0.0.1:8787/api/signal\";</script>\n"},
      {"image.png", std::string(kImage, sizeof kImage - 1)},
  };
  const Outcome built = run(ui, {"--set", "SITE=https://signal.example.com/api/signal"});
  ASSERT_EQ(built.exit_code, 0) << built.error;

  // Starting from the input means every file not overridden below must come back byte for byte.
  Files expected = ui;
  expected["config.js"] =
      "var SITE = /*@build:SITE*/ \"https://signal.example.com/api/signal\";\n"
      "var STUN = /*@build:STUN*/\t\"stun.default.example\"; // default\n";
  expected["pages/host.js"] =
      "const a = x ? x : /*@build:SITE*/\"https://signal.example.com/api/signal\", "
      "b = /*@build:SITE*/ \"https://signal.example.com/api/signal\";\n";
  EXPECT_EQ(built.assets, expected);

  // Without a --set every default stays and every file is embedded byte for byte.
  const Outcome defaults = run(ui, {});
  ASSERT_EQ(defaults.exit_code, 0) << defaults.error;
  EXPECT_EQ(defaults.assets, ui);
}

TEST_F(GenAssets, ValueBecomesOneJavaScriptStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://signal.example.com/api/signal", R"("https://signal.example.com/api/signal")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},
      {R"(\")", R"("\\\"")"},
      {"wss://b\xc3\xbc" "cher.example/\xe2\x82\xac", "\"wss://b\xc3\xbc" "cher.example/\xe2\x82\xac\""},
      {"line\nnext\ttab\x01", R"("line\u000anext\u0009tab\u0001")"},
      // A value that reads like a marker of another setting is only a value.
      {R"(/*@build:STUN*/ "x")", R"("/*@build:STUN*/ \"x\"")"},
  };
  const Files ui = {{"config.js", "var a = /*@build:SITE*/ \"d\";\nvar b = /*@build:STUN*/ \"e\";\n"}};
  for (const auto& [value, literal] : cases) {
    // STUN is set alongside so the last case shows that a value holding STUN's marker neither
    // moves nor changes STUN's own literal.
    const Outcome built = run(ui, {"--set", "SITE=" + value, "--set", "STUN=stun.example.com"});
    ASSERT_EQ(built.exit_code, 0) << value << ": " << built.error;
    EXPECT_EQ(built.assets.at("config.js"),
              "var a = /*@build:SITE*/ " + literal + ";\nvar b = /*@build:STUN*/ \"stun.example.com\";\n")
        << value;
  }
}

// The number after each limit's marker, as --page-limits writes it.
std::string limit(std::string_view name) {
  // Reads the same PAGE_LIMITS table the generator writes from, so the expectations follow the
  // table instead of fixed numbers; an unknown name fails the test and gives an empty string.
  for (const auto& l : PAGE_LIMITS) {
    if (l.name == name) return std::to_string(l.value);
  }
  ADD_FAILURE() << name << " is not in PAGE_LIMITS";
  return {};
}

// Every marker is replaced, two on one line and one inside an array included; whatever sits
// between marker and number, such as a tab, is kept, and --set still applies in the same run.
TEST_F(GenAssets, PageLimitsReplaceTheNumberAfterTheirMarkersWithTheNativeValues) {
  const Files ui = {
      {"config.js",
       "export const DEVICE_MAX_COUNT = /*@build:DEVICE_MAX_COUNT*/ 3;\n"
       "export const MAX_RECENT = /*@build:MAX_RECENT*/\t0; // a comment\n"
       "export const SITE = /*@build:SITE*/ \"d\";\n"},
      {"side.js", "f(/*@build:CLIPBOARD_MAX_BYTES*/ 1, /*@build:CLIPBOARD_MAX_BYTES*/ 22)\n"
                  "const all = [/*@build:MAX_RECENT*/ 7]\n"},
  };
  const Outcome built = run(ui, {"--page-limits", "--set", "SITE=https://s.example"});
  ASSERT_EQ(built.exit_code, 0) << built.error;
  Files expected = {
      {"config.js",
       "export const DEVICE_MAX_COUNT = /*@build:DEVICE_MAX_COUNT*/ " + limit("DEVICE_MAX_COUNT") + ";\n"
       "export const MAX_RECENT = /*@build:MAX_RECENT*/\t" + limit("MAX_RECENT") + "; // a comment\n"
       "export const SITE = /*@build:SITE*/ \"https://s.example\";\n"},
      {"side.js", "f(/*@build:CLIPBOARD_MAX_BYTES*/ " + limit("CLIPBOARD_MAX_BYTES") + ", /*@build:CLIPBOARD_MAX_BYTES*/ " +
                      limit("CLIPBOARD_MAX_BYTES") + ")\nconst all = [/*@build:MAX_RECENT*/ " + limit("MAX_RECENT") + "]\n"},
  };
  EXPECT_EQ(built.assets, expected);

  // Without --page-limits the numbers stay as written.
  const Outcome defaults = run(ui, {});
  ASSERT_EQ(defaults.exit_code, 0) << defaults.error;
  EXPECT_EQ(defaults.assets, ui);
}

// Every refusal is all or nothing: exit code 1, an error naming the cause, and no output file,
// even when other markers were fine.
TEST_F(GenAssets, RefusesSettingsItCannotApply) {
  struct Case {
    const char* what;
    Files ui;
    std::vector<std::string> args;
    std::string error;
  };
  const Files good = {{"config.js", "var a = /*@build:SITE*/ \"d\";\n"}};
  // The misspelt-name case shows that an unknown name is refused even beside a valid --set; the
  // mixed case only checks that the error names host.js.
  const Case cases[] = {
      {"a misspelt name", good, {"--set", "SITE=x", "--set", "SIET=y"}, "--set SIET: no /*@build:SIET*/ marker"},
      {"a name only a non-script file carries",
       {{"config.js", "var a = 1;\n"}, {"page.html", "<script>var a = /*@build:SITE*/ \"d\";</script>"}},
       {"--set", "SITE=x"},
       "--set SITE: no /*@build:SITE*/ marker"},
      {"an identifier after the marker",
       {{"config.js", "var a = /*@build:SITE*/ fallback;\n"}},
       {"--set", "SITE=x"},
       "no string literal after /*@build:SITE*/ in "},
      {"a single-quoted literal",
       {{"config.js", "var a = /*@build:SITE*/ 'd';\n"}},
       {"--set", "SITE=x"},
       "no string literal after /*@build:SITE*/ in "},
      {"an unterminated literal",
       {{"config.js", "var a = /*@build:SITE*/ \"d;\nvar b = \"e\";\n"}},
       {"--set", "SITE=x"},
       "no string literal after /*@build:SITE*/ in "},
      {"the marker at the end of the file",
       {{"config.js", "var a = 1; /*@build:SITE*/"}},
       {"--set", "SITE=x"},
       "no string literal after /*@build:SITE*/ in "},
      {"one good marker and one bad",
       {{"config.js", "var a = /*@build:SITE*/ \"d\";\n"}, {"host.js", "var b = /*@build:SITE*/ SITE;\n"}},
       {"--set", "SITE=x"},
       "host.js"},
      {"--set without a value", good, {"--set", "SITE"}, "--set needs NAME=VALUE"},
      {"--set without a name", good, {"--set", "=x"}, "--set needs NAME=VALUE"},
      {"a limit no script marks",
       {{"config.js", "var a = /*@build:DEVICE_MAX_COUNT*/ 1, b = /*@build:MAX_RECENT*/ 2;\n"}},
       {"--page-limits"},
       "--page-limits CLIPBOARD_MAX_BYTES: no /*@build:CLIPBOARD_MAX_BYTES*/ marker"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.ui, c.args);
    EXPECT_EQ(outcome.exit_code, 1) << c.what;
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << c.what << ": " << outcome.error;
    EXPECT_FALSE(outcome.wrote_output) << c.what;
    // Without this, the next case's ui folder would still hold this case's files.
    fs::remove_all(dir / "ui");
  }
  // A page that loads a module cannot be built without a bundler.
  const Outcome unbundled = run({{"page.html", "<script type=\"module\" src=\"./a.js\"></script>"}, {"a.js", "1;\n"}}, {});
  EXPECT_EQ(unbundled.exit_code, 1);
  EXPECT_NE(unbundled.error.find("no --bundler"), std::string::npos) << unbundled.error;
  EXPECT_FALSE(unbundled.wrote_output);
}

TEST_F(GenAssets, RefusesALimitsMarkerWithoutOneWholeNumberAfterIt) {
  // A marker needs one whole non-negative decimal number: quoted, fractional, exponent,
  // expression, hex, negative, name, empty and doubled values are all refused.
  const char* const values[] = {"\"6\"", "6.5", "1e3", "100 * 1024", "0x14", "-1", "n", "", "6 6"};
  for (const char* value : values) {
    // The other two limits get valid numbers, so DEVICE_MAX_COUNT's value is the only cause of the
    // refusal.
    const Files ui = {{"config.js", std::string("var a = /*@build:DEVICE_MAX_COUNT*/ ") + value +
                                        ";\nvar b = /*@build:MAX_RECENT*/ 6, c = /*@build:CLIPBOARD_MAX_BYTES*/ 7;\n"}};
    const Outcome outcome = run(ui, {"--page-limits"});
    EXPECT_EQ(outcome.exit_code, 1) << value;
    EXPECT_NE(outcome.error.find("no number after /*@build:DEVICE_MAX_COUNT*/ in "), std::string::npos)
        << value << ": " << outcome.error;
    EXPECT_FALSE(outcome.wrote_output) << value;
    fs::remove_all(dir / "ui");
  }
}

// Only references starting with "./" are replaced by their files; the same script referenced twice
// is inlined twice.
TEST_F(GenAssets, PagesCarryTheirScriptsAndStylesheetsInline) {
  const Files ui = {
      {"page.html",
       "<!DOCTYPE html>\n<head>\n  <link rel=\"stylesheet\" href=\"./style.css\">\n</head>\n<body>\n"
       "  <img src=\"./icon.png\" alt=\"\">\n"
       "  <script src=\"./config.js\"></script>\n  <script src=\"./sub/app.js\"></script>\n"
       "  <script>inline();</script>\n  <script src=\"https://cdn.example/x.js\"></script>\n"
       "  <script src=\"./config.js\"></script>\n</body>\n"},
      {"other.html", "<p>no references</p>\n"},
      {"style.css", "body { color: red; }\n"},
      {"config.js", "var SITE = /*@build:SITE*/ \"d\";\n"},
      {"sub/app.js", "if (a < b && '<' + 'script' !== x) go();\n"},
      {"icon.png", "\x89PNG"},
  };
  const Outcome built = run(ui, {"--set", "SITE=https://s.example"});
  ASSERT_EQ(built.exit_code, 0) << built.error;

  Files expected = ui;
  expected["config.js"] = "var SITE = /*@build:SITE*/ \"https://s.example\";\n";
  // Each reference becomes its file as embedded (settings applied), in place and in order; an
  // image, an inline script and a script from elsewhere stay as they are.
  expected["page.html"] =
      "<!DOCTYPE html>\n<head>\n  <style>body { color: red; }\n</style>\n</head>\n<body>\n"
      "  <img src=\"./icon.png\" alt=\"\">\n"
      "  <script>var SITE = /*@build:SITE*/ \"https://s.example\";\n</script>\n"
      "  <script>if (a < b && '<' + 'script' !== x) go();\n</script>\n"
      "  <script>inline();</script>\n  <script src=\"https://cdn.example/x.js\"></script>\n"
      "  <script>var SITE = /*@build:SITE*/ \"https://s.example\";\n</script>\n</body>\n";
  // style.css, other.html, icon.png and sub/app.js stay in the table beside the pages that inline
  // them.
  EXPECT_EQ(built.assets, expected);
}

TEST_F(GenAssets, EntryModulesAreBundledWithWhatTheyImportAndTheSettingsApplied) {
  const Files ui = {
      {"page.html", "<body>\n  <script type=\"module\" src=\"./main.js\"></script>\n</body>\n"},
      {"main.js",
       "import { SITE } from './config.js';\nimport { twice } from './sub/lib.js';\n"
       "document.title = SITE + twice(21);\n"},
      {"config.js", "export const SITE = /*@build:SITE*/ \"d\";\n"},
      {"sub/lib.js", "export const twice = (n) => n * 2;\n"},
  };
  // TESSARIN_ESBUILD is the bundler path fixed at compile time.
  const Outcome built = run(ui, {"--set", "SITE=https://s.example", "--bundler", TESSARIN_ESBUILD});
  ASSERT_EQ(built.exit_code, 0) << built.error;

  // One classic script in the module's place: no import or export is left for the page to fetch.
  const std::string& page = built.assets.at("page.html");
  const std::string open = "<body>\n  <script>";
  // rfind with position 0 can match only at the start, so this is a starts-with check.
  ASSERT_EQ(page.rfind(open, 0), 0u) << page;
  const std::string close = "</script>\n</body>\n";
  // Guarantees the substr arithmetic below cannot run past either end of the page.
  ASSERT_GT(page.size(), open.size() + close.size());
  EXPECT_EQ(page.substr(page.size() - close.size()), close) << page;
  const std::string script = page.substr(open.size(), page.size() - open.size() - close.size());
  EXPECT_EQ(script.find("import"), std::string::npos) << script;
  EXPECT_EQ(script.find("export"), std::string::npos) << script;
  // The default literal is gone and the set value is present, so settings are applied before
  // bundling.
  EXPECT_EQ(script.find("\"d\""), std::string::npos) << script;
  EXPECT_NE(script.find("\"https://s.example\""), std::string::npos) << script;
  EXPECT_NE(script.find("n * 2"), std::string::npos) << script;
  EXPECT_NE(script.find("document.title"), std::string::npos) << script;
  // Modules are named by their place in ui/, not by the build's folders.
  EXPECT_NE(script.find("// sub/lib.js"), std::string::npos) << script;
  // The temporary build folder's path must not leak into the bundle.
  EXPECT_EQ(script.find(dir.path().string()), std::string::npos) << script;
  // The modules themselves stay in the table, settings applied.
  EXPECT_EQ(built.assets.at("config.js"), "export const SITE = /*@build:SITE*/ \"https://s.example\";\n");
  EXPECT_EQ(built.assets.at("sub/lib.js"), ui.at("sub/lib.js"));
}

TEST_F(GenAssets, RefusesPagesItCannotInline) {
  struct Case {
    const char* what;
    Files ui;
    std::string error;
  };
  // The upper-case "</SCRIPT>" case shows the check ignores case; the bundler is always passed, so
  // each page fails only for its own reason.
  const Case cases[] = {
      {"a script ui/ does not have", {{"page.html", "<script src=\"./gone.js\"></script>"}}, "gone.js"},
      {"a stylesheet ui/ does not have", {{"page.html", "<link rel=\"stylesheet\" href=\"./gone.css\">"}}, "gone.css"},
      {"a script that would end its element early",
       {{"page.html", "<script src=\"./a.js\"></script>"}, {"a.js", "document.write('</SCRIPT>');\n"}},
       "a.js holds \"</script\""},
      {"a stylesheet that would end its element early",
       {{"page.html", "<link rel=\"stylesheet\" href=\"./a.css\">"}, {"a.css", "/* </style> */\n"}},
       "a.css holds \"</style\""},
      {"an unterminated reference", {{"page.html", "<script src=\"./a.js"}, {"a.js", "1;\n"}}, "cannot read the reference"},
      {"a module that imports what ui/ does not have",
       {{"page.html", "<script type=\"module\" src=\"./a.js\"></script>"}, {"a.js", "import './gone.js';\n"}},
       "bundling a.js for"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run(c.ui, {"--bundler", TESSARIN_ESBUILD});
    EXPECT_EQ(outcome.exit_code, 1) << c.what;
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << c.what << ": " << outcome.error;
    EXPECT_FALSE(outcome.wrote_output) << c.what;
    // Clears the case's files so the next case starts from an empty ui folder.
    fs::remove_all(dir / "ui");
  }
  // A page that loads a module cannot be built without a bundler.
  const Outcome unbundled = run({{"page.html", "<script type=\"module\" src=\"./a.js\"></script>"}, {"a.js", "1;\n"}}, {});
  EXPECT_EQ(unbundled.exit_code, 1);
  EXPECT_NE(unbundled.error.find("no --bundler"), std::string::npos) << unbundled.error;
  EXPECT_FALSE(unbundled.wrote_output);
}

}  // namespace
}  // namespace tessarin
