#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "context/app_context.h"
#include "context/asset_table.h"
#include "page_settings.h"

namespace tessarin {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string compress(const std::string& plain, int quality = 11) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::optional<std::string> decompress(std::string_view bytes) {
  return brotli_decompress({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A script with the string literal after each /*@build:NAME*/ marker taken out: the rest of the
// text, and each literal's name and text in order. The build may put other values there; the rest
// must be the file as it is.
struct SettingLiterals {
  std::string rest;
  std::vector<std::pair<std::string, std::string>> literals;
};

SettingLiterals cut_setting_literals(std::string text) {
  SettingLiterals out;
  static const std::string kOpen = "/*@build:";
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    const size_t name_end = text.find("*/", at);
    if (name_end == std::string::npos) break;
    const size_t start = text.find_first_not_of(" \t", name_end + 2);
    if (start == std::string::npos || text[start] != '"') continue;  // a mention in a comment
    size_t end = start + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) break;
    out.literals.emplace_back(text.substr(at + kOpen.size(), name_end - at - kOpen.size()),
                              text.substr(start, end + 1 - start));
    text.erase(start, end + 1 - start);
  }
  out.rest = std::move(text);
  return out;
}

// Checks an embedded script against its file: the same text around the setting literals, and in
// each literal the value this build was configured with (test::kPageSettings), read back as a
// JSON string (a double-quoted JavaScript literal with these escapes is one).
// The bundle of a page's entry module: one classic script holding the entry and the modules it
// imports, each named by its place in ui/, with no import or export left for the page to fetch.
void expect_bundle_of(const std::string& bundle, const std::string& entry, const std::string& key,
                      const AssetProvider& assets) {
  EXPECT_EQ(bundle.rfind("(() => {\n", 0), 0u) << key;
  static const std::regex statement(R"re(^\s*(import|export)\b[^(])re", std::regex::multiline);
  EXPECT_FALSE(std::regex_search(bundle, statement)) << key;
  static const std::regex module_name(R"re(^  // ([a-z0-9./-]+\.js)$)re", std::regex::multiline);
  bool has_entry = false;
  for (auto it = std::sregex_iterator(bundle.begin(), bundle.end(), module_name); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    EXPECT_TRUE(assets.lookup("/" + name).has_value()) << key << " bundles " << name;
    has_entry = has_entry || name == entry;
  }
  EXPECT_TRUE(has_entry) << key << " does not bundle its entry " << entry;
}

// A page arrives in one response: each local script and stylesheet it names is in it, as served
// under its own key, where the page named it, and its entry module as that module's bundle.
void expect_page_with_files_inline(const std::string& served, const std::string& disk, const std::string& key,
                                   const AssetProvider& assets) {
  static const std::regex reference(
      R"re(<script src="\./([^"]+)"></script>|<link rel="stylesheet" href="\./([^"]+)">|<script type="module" src="\./([^"]+)"></script>)re");
  std::string expected;
  size_t copied = 0;
  size_t served_at = 0;
  int inlined = 0;
  for (auto it = std::sregex_iterator(disk.begin(), disk.end(), reference); it != std::sregex_iterator(); ++it) {
    const bool script = (*it)[1].matched;
    const bool module = (*it)[3].matched;
    const std::string name = (script ? (*it)[1] : module ? (*it)[3] : (*it)[2]).str();
    const auto file = assets.lookup("/" + name);
    ASSERT_TRUE(file.has_value()) << key << " names " << it->str();
    expected += disk.substr(copied, size_t(it->position()) - copied);
    copied = size_t(it->position() + it->length());
    ++inlined;
    if (!module) {
      expected += script ? "<script>" + *file + "</script>" : "<style>" + *file + "</style>";
      continue;
    }
    // The bundle is the bundler's text: check its frame and what it holds, then go on comparing
    // after it.
    expected += "<script>";
    ASSERT_EQ(served.compare(served_at, expected.size(), expected), 0) << key;
    const size_t end = served.find("</script>", served_at + expected.size());
    ASSERT_NE(end, std::string::npos) << key;
    expect_bundle_of(served.substr(served_at + expected.size(), end - served_at - expected.size()), name, key, assets);
    served_at = end;
    expected = "</script>";
  }
  expected += disk.substr(copied);
  EXPECT_GT(inlined, 0) << key;
  EXPECT_EQ(served.substr(served_at), expected) << key;
  EXPECT_EQ(served.find("<script src="), std::string::npos) << key << " still names a script";
  EXPECT_EQ(served.find("rel=\"stylesheet\""), std::string::npos) << key << " still names a stylesheet";
}

void expect_script_with_build_settings(const std::string& served, const std::string& disk, const std::string& key) {
  const SettingLiterals embedded = cut_setting_literals(served);
  const SettingLiterals source = cut_setting_literals(disk);
  EXPECT_EQ(embedded.rest, source.rest) << key;
  ASSERT_EQ(embedded.literals.size(), source.literals.size()) << key;
  for (size_t i = 0; i < embedded.literals.size(); ++i) {
    const auto& [name, literal] = embedded.literals[i];
    EXPECT_EQ(name, source.literals[i].first) << key;
    const auto setting = std::find_if(std::begin(test::kPageSettings), std::end(test::kPageSettings),
                                      [&](const auto& s) { return s.first == name; });
    ASSERT_NE(setting, std::end(test::kPageSettings)) << key << ": " << name << " is not a build setting";
    const Json value = Json::parse(literal, nullptr, false);
    ASSERT_TRUE(value.is_string()) << key << ": " << literal;
    EXPECT_EQ(value.get<std::string>(), setting->second) << key << ": " << name;
  }
}

class EmbeddedTable : public testing::Test {
 protected:
  AppContext context = build_app_context();
  const AssetProvider& assets = *context.assets;
};

TEST_F(EmbeddedTable, ServesEveryUiFileByteForByteInKeyOrder) {
  const fs::path ui = fs::path(TESSARIN_SOURCE_DIR) / "ui";
  std::vector<std::string> disk_keys;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
    disk_keys.push_back(key);
    const auto served = assets.lookup(key);
    ASSERT_TRUE(served.has_value()) << key;
    const std::string disk = read_file(entry.path());
    if (entry.path().extension() == ".js") expect_script_with_build_settings(*served, disk, key);
    else if (entry.path().extension() == ".html") expect_page_with_files_inline(*served, disk, key, assets);
    else EXPECT_EQ(*served, disk) << key;
  }
  std::sort(disk_keys.begin(), disk_keys.end());
  EXPECT_EQ(assets.list(), disk_keys);
  for (const char* page : {"/index.html", "/remote-view.html", "/settings.html", "/about.html",
                           "/style.css", "/about-icon.png"}) {
    EXPECT_NE(std::find(disk_keys.begin(), disk_keys.end(), page), disk_keys.end()) << page;
  }
}

TEST_F(EmbeddedTable, OnlyExactKeysResolve) {
  for (const char* key : {"/update.json", "/", "", "index.html", "/Index.html", "/INDEX.HTML",
                          "/index.html?x=1", "/index.html ", "//index.html", "/ui/index.html"}) {
    EXPECT_FALSE(assets.lookup(key).has_value()) << '"' << key << '"';
  }
  EXPECT_TRUE(assets.lookup("/index.html").has_value());
}

TEST(BrotliDecompress, RejectsBrokenStreams) {
  const std::string plain = "<!DOCTYPE html><title>x</title>" + std::string(3000, 'a');
  const std::string good = compress(plain);
  ASSERT_EQ(decompress(good), plain);

  const std::vector<std::pair<const char*, std::string>> broken = {
      {"empty input", ""},
      {"garbage", std::string("\xff\xff\xff\xff\x00\x13\x37", 7)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"bytes after the end", good + "junk"},
  };
  for (const auto& [name, bytes] : broken) {
    EXPECT_FALSE(decompress(bytes).has_value()) << name;
  }
}

TEST(BrotliDecompress, RoundTripsFilesSpanningManyWindowsAndPieces) {
  std::mt19937 random(20261119);
  // Random bytes keep the compressed stream large (many 4096-byte input pieces); the long run
  // of one byte makes a tiny input expand into many output windows.
  std::string plain(70000, '\0');
  for (char& c : plain) c = char(random());
  plain += std::string(50000, 'z');
  plain += "end";
  const std::string compressed = compress(plain, 5);
  ASSERT_GT(compressed.size(), 4 * 4096u);
  EXPECT_EQ(decompress(compressed), plain);

  EXPECT_EQ(decompress(compress("")), std::string());
}

TEST(EmbeddedAssets, CorruptRowIsMissingAndListKeepsTableOrder) {
  static const std::string good = compress("body { margin: 0; }");
  static const std::string bad = good.substr(0, good.size() - 2);
  const generated::AssetRow rows[] = {{"/z.css", good}, {"/a.css", bad}};
  const EmbeddedAssets assets(rows);

  EXPECT_EQ(assets.lookup("/z.css"), "body { margin: 0; }");
  EXPECT_FALSE(assets.lookup("/a.css").has_value());
  EXPECT_EQ(assets.list(), (std::vector<std::string>{"/z.css", "/a.css"}));
}

}  // namespace
}  // namespace tessarin
