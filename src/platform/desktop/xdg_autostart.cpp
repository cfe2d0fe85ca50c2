/*
 * Reads, writes and removes the per-user XDG autostart entry for the running program, and converts
 * between an argument list and a desktop-entry Exec value. exec_value quotes each argument by the
 * Exec rules and then applies the key file's string escapes. parse_exec reverses the string
 * escapes first, then splits on unquoted spaces. is_enabled reads the entry with a small parser
 * that looks only at Exec and Hidden in the [Desktop Entry] group. It compares the parsed
 * arguments with the program path, which comes from /proc/self/exe unless the caller supplies one.
 */
#include "platform/desktop/xdg_autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "base/product.h"
#include "base/text_util.h"
#include "platform/files/atomic_file.h"
#include "platform/files/paths.h"

namespace tessarin {
namespace fs = std::filesystem;

namespace desktop_entry {
namespace {

// Characters that force an argument into double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Escapes of the key file's string values.
std::string escape_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // A leading blank would be taken for padding around "=".
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::optional<std::string> unescape_string(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A lone backslash at the end is malformed.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\', out += text[i];  // left for the Exec layer
    }
  }
  return out;
}

}  // namespace

std::string exec_value(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& arg : argv) {
    if (!exec.empty()) exec += ' ';
    std::string quoted;
    // An empty argument is quoted so it survives as "" instead of vanishing.
    bool needs_quotes = arg.empty();
    for (char c : arg) {
      if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
      // Inside double quotes these four characters need a backslash. Example: a$b contains the
      // reserved $, so it becomes "a\$b".
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      if (c == '%') quoted += '%';  // "%%" is a literal percent sign, never a field code
      quoted += c;
    }
    exec += needs_quotes ? "\"" + quoted + "\"" : quoted;
  }
  // The string escaping comes last, so every backslash added for quoting is doubled again in the
  // file.
  return escape_string(exec);
}

std::optional<std::vector<std::string>> parse_exec(std::string_view value) {
  const auto unescaped = unescape_string(value);
  if (!unescaped) return std::nullopt;
  const std::string& exec = *unescaped;
  std::vector<std::string> argv;
  std::string current;
  bool in_arg = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ') {
      // Runs of spaces separate arguments. Quoted and unquoted pieces next to each other join into
      // one argument, because current is pushed only at a space or at the end.
      if (in_arg) argv.push_back(std::move(current)), current.clear(), in_arg = false;
      continue;
    }
    in_arg = true;
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= exec.size()) return std::nullopt;  // unterminated quote
        if (exec[i] == '"') break;
        if (exec[i] == '\\') {
          // The backslash is dropped and the next character is kept as written.
          if (++i >= exec.size()) return std::nullopt;
        } else if (exec[i] == '%') {
          // Inside quotes only %% is accepted, giving one %; any other field code makes the value
          // malformed.
          if (++i >= exec.size() || exec[i] != '%') return std::nullopt;
        }
        current += exec[i];
      }
    } else if (c == '%') {
      if (++i >= exec.size()) return std::nullopt;
      if (exec[i] == '%') {
        current += '%';
      }  // other field codes expand to nothing when no files or URLs are given
    } else if (kReserved.find(c) != std::string_view::npos) {
      return std::nullopt;  // reserved characters must be quoted
    } else {
      current += c;
    }
  }
  if (in_arg) argv.push_back(std::move(current));
  return argv;
}

}  // namespace desktop_entry

namespace {

std::string entry_name() { return std::string(kIdentifier) + ".desktop"; }

struct Entry {
  std::optional<std::string> exec;
  bool hidden = false;
};

// The keys that matter of the entry's "[Desktop Entry]" group.
Entry parse_entry(const std::string& contents) {
  Entry entry;
  std::istringstream lines(contents);
  std::string line;
  bool in_group = false;
  while (std::getline(lines, line)) {
    // Accepts files written with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only keys inside [Desktop Entry] count; any other group header stops reading until that
      // header appears again.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key(text::trim(std::string_view(line).substr(0, equals)));
    // Blanks after the "=" are skipped; the key is trimmed on both sides.
    std::string_view value = std::string_view(line).substr(equals + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated key keeps its last value.
    if (key == "Exec") entry.exec = std::string(value);
    // Only the exact value true hides the entry.
    if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

}  // namespace

XdgAutostart::XdgAutostart() : entry_(paths::config_home() / "autostart" / entry_name()) {
  std::error_code error;
  // The path of the running executable. When it cannot be read, is_enabled and enable fail with
  // this text.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    program_error_ = fmt::format("无法确定程序路径：{}", error.message());
  } else {
    program_ = self;
  }
}

XdgAutostart::XdgAutostart(fs::path config_dir, fs::path program)
    : entry_(config_dir / "autostart" / entry_name()), program_(std::move(program)) {}

Result<fs::path> XdgAutostart::program() const {
  if (!program_) return fail(program_error_);
  return *program_;
}

Result<bool> XdgAutostart::is_enabled() const {
  const auto self = program();
  if (!self) return fail(self.error());
  std::error_code error;
  // A missing entry means disabled, not an error, unless checking for it failed.
  if (!fs::exists(entry_, error)) {
    if (error) return fail(fmt::format("读取自启动项 {} 失败：{}", entry_.string(), error.message()));
    return false;
  }
  std::ifstream in(entry_, std::ios::binary);
  if (!in) return fail(fmt::format("读取自启动项 {} 失败：{}", entry_.string(), std::strerror(errno)));
  std::ostringstream contents;
  contents << in.rdbuf();
  const Entry entry = parse_entry(contents.str());
  if (entry.hidden || !entry.exec) return false;
  const auto argv = desktop_entry::parse_exec(*entry.exec);
  // Enabled only when the Exec line has exactly one argument equal to this program's path. A
  // malformed Exec, extra arguments or another path all count as disabled.
  return argv && argv->size() == 1 && argv->front() == self->string();
}

Status XdgAutostart::enable() const {
  const auto self = program();
  if (!self) return fail(self.error());
  const std::string path = self->string();
  // A relative path or one that is not valid UTF-8 is refused before anything is written.
  if (!self->is_absolute() || !text::is_valid_utf8(path)) {
    return fail(fmt::format("程序路径 {} 不能写入自启动项", path));
  }
  const std::string contents = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n",
      kProductName, desktop_entry::exec_value({path}));
  const Status written = write_file_atomic(entry_, contents, 0600);
  if (!written) return fail(fmt::format("写入自启动项失败：{}", written.error()));
  return {};
}

Status XdgAutostart::disable() const {
  // Needs no program path, so it works even when /proc/self/exe could not be read.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("删除自启动项 {} 失败：{}", entry_.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace tessarin
