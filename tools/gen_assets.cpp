// Build-time generator of the application context's tables: every file under ui/ compressed with
// Brotli, the program icon as an icon resource of several sizes, and the bridge scripts, written
// as one C++ source that implements src/context/context_tables.h.
//
//   gen_assets --out <file.cpp> --ui <ui dir> --icon <icon.png> [--set NAME=VALUE ...]
//              [--page-limits] [--bundler <esbuild>] --scripts <js files...>
//
// Build settings of the pages: in every embedded script, the string literal that follows a
// /*@build:NAME*/ marker is replaced by VALUE (as a JavaScript string) for each --set given.
// Without a --set the file's own literal, its default, stays. A --set whose NAME no script
// carries, or a marker of a set NAME with no double-quoted literal after it (spaces and tabs
// between), is an error.
//
// --page-limits does the same for the host's limits that the pages keep too (PAGE_LIMITS of
// host/page_limits.h, compiled in): the decimal number after each limit's marker becomes the
// native value. A limit no script marks, or a marker of one with no number after it, is an error.
//
// Pages are embedded with their own scripts and stylesheets inline: each
// <script src="./NAME"></script> and <link rel="stylesheet" href="./NAME"> of a .html file whose
// NAME is a file of ui/ is replaced by a <script> or <style> element holding that file as it is
// embedded itself (build settings applied). A page then arrives in one response instead of one
// per file, each of which our scheme answers on the GUI thread while that thread is busiest with
// the window's start. The files stay in the table under their own keys too. A reference to a
// file ui/ does not have, or a file that would end its element early ("</script" or "</style"
// inside it), is an error.
//
// The page scripts are ES modules. A page names its entry module with
// <script type="module" src="./NAME"></script>; the entry and everything it imports are bundled
// by the --bundler (esbuild) into one classic script, which takes the element's place. The
// bundler reads the modules with the build settings already applied, from a copy of ui/'s
// scripts in a folder beside --out.
//
// The output depends only on the inputs (keys sorted, fixed quality), and the file is rewritten
// only when its content changes so that an unchanged tree triggers no recompilation.

#include <brotli/encode.h>

#include <QImage>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/page_limits.h"

namespace fs = std::filesystem;

namespace {

constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 256};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "gen_assets: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& plain) {
  size_t size = std::max<size_t>(BrotliEncoderMaxCompressedSize(plain.size()), 64);
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

struct Setting {
  std::string name;
  std::string value;
  bool number = false;  // a limit: VALUE is a decimal number and replaces one
  bool used = false;
};

// VALUE as a double-quoted JavaScript string literal.
std::string js_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Length of the double-quoted literal at the start of `text`, or 0 when there is none.
size_t literal_length(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
    else if (text[i] == '\n') return 0;
  }
  return 0;
}

// Length of the decimal number at the start of `text`, or 0 when there is none. The number must be
// the whole value: only spaces and tabs, then the end of the line or one of ; , ) ] } may follow,
// so that "100 * 1024" or "1e3" is refused rather than half replaced.
size_t number_length(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  const size_t next = text.find_first_not_of(" \t", n);
  if (n == 0 || (next != std::string_view::npos && std::string_view(";,)]}\r\n").find(text[next]) == std::string_view::npos)) {
    return 0;
  }
  return n;
}

// One pass over the script: the literal after each marker whose NAME has a setting is replaced,
// and replaced text is never searched again, so a value that reads like a marker stays a value.
// Markers of names without a setting (and the marker syntax written in comments) are left alone.
std::string apply_settings(const std::string& text, std::vector<Setting>& settings,
                           const fs::path& file) {
  constexpr std::string_view kOpen = "/*@build:";
  std::string out;
  size_t copied = 0;
  for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at)) {
    const size_t name_start = at + kOpen.size();
    const size_t close = text.find("*/", name_start);
    if (close == std::string::npos) break;
    const std::string_view name = std::string_view(text).substr(name_start, close - name_start);
    at = close + 2;
    const auto setting = std::find_if(settings.begin(), settings.end(),
                                      [&](const Setting& s) { return s.name == name; });
    if (setting == settings.end()) continue;
    size_t start = at;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    const std::string_view rest = std::string_view(text).substr(start);
    const size_t length = setting->number ? number_length(rest) : literal_length(rest);
    if (length == 0) {
      die(std::string(setting->number ? "no number" : "no string literal") + " after /*@build:" + setting->name +
          "*/ in " + file.string());
    }
    out.append(text, copied, start - copied);
    out += setting->number ? setting->value : js_string(setting->value);
    copied = at = start + length;
    setting->used = true;
  }
  out.append(text, copied);
  return out;
}

struct Asset {
  std::string key;
  std::string compressed;
};

bool contains_tag_end(std::string_view text, std::string_view tag) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.find("</" + std::string(tag)) != std::string::npos;
}

// A path as one word of a POSIX shell command.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The entry module and what it imports as one classic script (an IIFE), from the staged copy.
struct Bundler {
  fs::path program;  // empty: this build bundles nothing
  fs::path stage;

  std::string bundle(const std::string& name, const fs::path& page) const {
    if (program.empty()) die(page.string() + " loads the module " + name + ", but no --bundler was given");
    // Run inside the staged folder, so that the bundle names its modules by their paths in ui/
    // and the output does not depend on where the build is.
    const std::string command = "cd " + shell_word(stage.string()) + " && " + shell_word(program.string()) + " " +
                                shell_word("./" + name) +
                                " --bundle --format=iife --target=chrome102 --charset=utf8 --log-level=warning";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) die("cannot run " + program.string());
    std::string out;
    std::array<char, 65536> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (status != 0 || out.empty()) die("bundling " + name + " for " + page.string() + " failed");
    return out;
  }
};

// The page with each reference to a local script or stylesheet replaced by the file itself, and
// each entry module by its bundle. `files` maps a key ("/name.js") to its content as embedded.
std::string inline_page(const std::string& page, const std::map<std::string, std::string>& files,
                        const fs::path& file, const Bundler& bundler) {
  struct Form {
    std::string_view open, close, element, tag;
    bool module;
  };
  static constexpr Form kForms[] = {
      {R"(<script src="./)", R"("></script>)", "script", "script", false},
      {R"(<script type="module" src="./)", R"("></script>)", "script", "script", true},
      {R"(<link rel="stylesheet" href="./)", R"(">)", "style", "style", false},
  };
  std::string out;
  size_t copied = 0;
  while (true) {
    size_t at = std::string::npos;
    const Form* form = nullptr;
    for (const auto& f : kForms) {
      const size_t found = page.find(f.open, copied);
      if (found < at) at = found, form = &f;
    }
    if (form == nullptr) break;
    const size_t name_start = at + form->open.size();
    const size_t name_end = page.find(form->close, name_start);
    const std::string name = page.substr(name_start, name_end == std::string::npos ? 0 : name_end - name_start);
    if (name_end == std::string::npos || name.empty() || name.find_first_of("\"<>?#") != std::string::npos) {
      die("cannot read the reference at offset " + std::to_string(at) + " of " + file.string());
    }
    const auto content = files.find("/" + name);
    if (content == files.end()) die(file.string() + " refers to " + name + ", which ui/ does not have");
    const std::string text = form->module ? bundler.bundle(name, file) : content->second;
    if (contains_tag_end(text, form->tag)) {
      die(name + " holds \"</" + std::string(form->tag) + "\" and cannot be inlined into " + file.string());
    }
    out.append(page, copied, at - copied);
    out += "<" + std::string(form->element) + ">";
    out += text;
    out += "</" + std::string(form->element) + ">";
    copied = name_end + form->close.size();
  }
  out.append(page, copied);
  return out;
}

std::vector<Asset> collect_assets(const fs::path& ui, std::vector<Setting>& settings, const Bundler& bundler) {
  if (!fs::is_directory(ui)) die("not a directory: " + ui.string());
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, fs::path>> pages;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
    std::string content = read_file(entry.path());
    if (entry.path().extension() == ".js") content = apply_settings(content, settings, entry.path());
    if (entry.path().extension() == ".html") pages.emplace_back(key, entry.path());
    files.emplace(std::move(key), std::move(content));
  }
  // The bundler reads the scripts as they are embedded, settings applied; a stale copy of a
  // script since removed from ui/ must not satisfy an import.
  if (!bundler.program.empty()) {
    fs::remove_all(bundler.stage);
    for (const auto& [key, content] : files) {
      if (fs::path(key).extension() != ".js") continue;
      const fs::path staged = bundler.stage / key.substr(1);
      fs::create_directories(staged.parent_path());
      std::ofstream(staged, std::ios::binary) << content;
    }
  }
  // Pages are expanded only once every file is read, so that a page finds what it refers to
  // wherever the directory listing put it.
  for (const auto& [key, path] : pages) files[key] = inline_page(files[key], files, path, bundler);
  std::vector<Asset> assets;
  for (const auto& [key, content] : files) assets.push_back({key, brotli(content)});
  return assets;
}

struct IconEntry {
  int size;
  std::string bgra;
  std::string and_mask;
};

std::vector<IconEntry> make_icon(const fs::path& path) {
  QImage source(QString::fromStdString(path.string()));
  if (source.isNull()) die("cannot decode " + path.string());
  source = source.convertToFormat(QImage::Format_ARGB32);

  std::vector<IconEntry> entries;
  for (int size : kIconSizes) {
    QImage image = source.size() == QSize(size, size)
                       ? source
                       : source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                             .convertToFormat(QImage::Format_ARGB32);
    const size_t mask_stride = ((size + 31) / 32) * 4;
    IconEntry entry{size, {}, std::string(mask_stride * size, '\0')};
    entry.bgra.reserve(size_t(size) * size * 4);
    for (int y = 0; y < size; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
      for (int x = 0; x < size; ++x) {
        const QRgb p = line[x];
        entry.bgra += char(qBlue(p));
        entry.bgra += char(qGreen(p));
        entry.bgra += char(qRed(p));
        entry.bgra += char(qAlpha(p));
        if (qAlpha(p) == 0) entry.and_mask[y * mask_stride + x / 8] |= char(0x80 >> (x % 8));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A string literal holding any bytes: printable ASCII as is, everything else as three-digit
// octal escapes (which never swallow a following digit), split over lines.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr size_t kLineWidth = 96;
  out << "\n    \"";
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= kLineWidth) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << char(c);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << "\"";
}

void write_view(std::ostream& out, std::string_view bytes) {
  out << "std::string_view(";
  write_literal(out, bytes);
  out << ", " << bytes.size() << ")";
}

std::string generate(const std::vector<Asset>& assets, const std::vector<IconEntry>& icon,
                     const std::vector<std::string>& scripts) {
  std::ostringstream out;
  out << "// Generated by tools/gen_assets.cpp from ui/, the program icon and the bridge scripts.\n"
         "// Do not edit.\n\n"
         "#include \"context/context_tables.h\"\n\n"
         "#include <array>\n\n"
         "namespace tessarin::generated {\n"
         "namespace {\n\n";

  out << "constexpr std::array<AssetRow, " << assets.size() << "> kAssets{{\n";
  for (const auto& asset : assets) {
    out << "  {";
    write_view(out, asset.key);
    out << ", ";
    write_view(out, asset.compressed);
    out << "},\n";
  }
  out << "}};\n\n";

  out << "constexpr std::array<IconImage, " << icon.size() << "> kIcon{{\n";
  for (const auto& image : icon) {
    out << "  {" << image.size << ", ";
    write_view(out, image.bgra);
    out << ", ";
    write_view(out, image.and_mask);
    out << "},\n";
  }
  out << "}};\n\n";

  out << "constexpr std::array<std::string_view, " << scripts.size() << "> kScripts{{\n";
  for (const auto& script : scripts) {
    out << "  ";
    write_view(out, script);
    out << ",\n";
  }
  out << "}};\n\n";

  out << "}  // namespace\n\n"
         "std::span<const AssetRow> asset_rows() { return kAssets; }\n"
         "std::span<const IconImage> icon_images() { return kIcon; }\n"
         "std::span<const std::string_view> bridge_scripts() { return kScripts; }\n\n"
         "}  // namespace tessarin::generated\n";
  return out.str();
}

void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (old == content) return;
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    if (!out) die("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out_path, ui_dir, icon_path;
  Bundler bundler;
  std::vector<fs::path> script_paths;
  std::vector<Setting> settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> fs::path {
      if (i + 1 >= argc) die("missing value after " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--out") {
      out_path = value();
    } else if (arg == "--ui") {
      ui_dir = value();
    } else if (arg == "--icon") {
      icon_path = value();
    } else if (arg == "--set") {
      const std::string assignment = value().string();
      const size_t eq = assignment.find('=');
      if (eq == 0 || eq == std::string::npos) die("--set needs NAME=VALUE, got " + assignment);
      settings.push_back({assignment.substr(0, eq), assignment.substr(eq + 1)});
    } else if (arg == "--page-limits") {
      for (const auto& limit : tessarin::PAGE_LIMITS) {
        settings.push_back({std::string(limit.name), std::to_string(limit.value), true});
      }
    } else if (arg == "--bundler") {
      bundler.program = value();
    } else if (arg == "--scripts") {
      while (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
        script_paths.emplace_back(argv[++i]);
      }
    } else {
      die("unknown argument " + std::string(arg));
    }
  }
  if (out_path.empty() || ui_dir.empty() || icon_path.empty()) {
    die("usage: gen_assets --out <file.cpp> --ui <dir> --icon <png> --scripts <js...>");
  }

  std::vector<std::string> scripts;
  for (const auto& path : script_paths) scripts.push_back(read_file(path));

  bundler.stage = fs::path(out_path).concat(".modules");
  auto assets = collect_assets(ui_dir, settings, bundler);
  for (const auto& setting : settings) {
    // A misspelt setting would otherwise build pages that quietly keep the default.
    if (!setting.used) {
      die((setting.number ? "--page-limits " : "--set ") + setting.name + ": no /*@build:" + setting.name +
          "*/ marker in the scripts under " + ui_dir.string());
    }
  }
  write_if_changed(out_path, generate(assets, make_icon(icon_path), scripts));
  return 0;
}
