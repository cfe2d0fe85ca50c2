#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "app_context.h"
#include "asset_table.h"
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

// A page setting's value as the double-quoted JavaScript literal the build writes.
std::string js_literal(std::string_view value) {
  std::string out = "\"";
  for (const unsigned char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += char(c);
    }
  }
  return out + '"';
}

// A script of ui/ as this build embeds it: the literal after each /*@build:NAME*/ marker replaced
// with the value this build was configured with (test::kPageSettings).
std::string with_page_settings(std::string text) {
  for (const auto& [name, value] : test::kPageSettings) {
    const std::string marker = "/*@build:" + std::string(name) + "*/";
    const std::string literal = js_literal(value);
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      const size_t start = text.find_first_not_of(" \t", at + marker.size());
      size_t end = start == std::string::npos || text[start] != '"' ? text.size() : start + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (end >= text.size()) {
        ADD_FAILURE() << "no string literal after " << marker;
        break;
      }
      text.replace(start, end + 1 - start, literal);
      at = start + literal.size();
    }
  }
  return text;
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
    EXPECT_EQ(*served, entry.path().extension() == ".js" ? with_page_settings(disk) : disk) << key;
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
