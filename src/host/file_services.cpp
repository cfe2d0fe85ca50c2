#include "host/file_services.h"

#include <fcntl.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text_util.h"
#include "base/unix_time.h"
#include "platform/files/paths.h"
#include "platform/files/unique_fd.h"

namespace tessarin {
namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

bool allowed_name_char(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
         c == '-';
}

constexpr std::string_view kBlanks = " \t\r";

std::string_view blank_trimmed(std::string_view line) {
  const size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The folder one user-dirs line `XDG_DOWNLOAD_DIR="VALUE"` names, its quotes and escapes undone
// as the shell sources it; nothing for any other line, or a VALUE that is neither "$HOME/path"
// (or "$HOME") nor "/path". A "$" or "`" left unescaped would have the shell expand something
// else, so such a line names nothing either (nor does one holding a NUL byte).
std::optional<std::string> download_dir_line(std::string_view line, const std::string& home) {
  constexpr std::string_view kName = "XDG_DOWNLOAD_DIR=\"";
  line = blank_trimmed(line);
  if (!line.starts_with(kName)) return std::nullopt;
  line.remove_prefix(kName.size());
  std::string value;
  if (line.starts_with("$HOME")) {
    value = without_trailing_slashes(home);
    if (value == "/") value.clear();
    line.remove_prefix(5);
    if (!line.starts_with('/') && !line.starts_with('"')) return std::nullopt;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  size_t i = 0;
  for (; i < line.size() && line[i] != '"'; ++i) {
    char c = line[i];
    if (c == '$' || c == '`' || c == '\0') return std::nullopt;
    if (c == '\\' && i + 1 < line.size() && std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)
      c = line[++i];
    value += c;
  }
  if (i == line.size()) return std::nullopt;  // no closing quote
  // Only a comment may follow, set apart by a blank: anything else would be part of the value.
  const std::string_view rest = line.substr(i + 1);
  if (!rest.empty() && !(rest.find_first_of(kBlanks) == 0 && blank_trimmed(rest).starts_with('#'))) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> user_dirs_download(std::string_view user_dirs, const std::filesystem::path& home) {
  std::optional<std::string> found;
  for (size_t start = 0; start <= user_dirs.size();) {
    size_t end = user_dirs.find('\n', start);
    if (end == std::string_view::npos) end = user_dirs.size();
    if (auto value = download_dir_line(user_dirs.substr(start, end - start), home.string())) found = std::move(value);
    start = end + 1;
  }
  if (!found || found->empty() || without_trailing_slashes(*found) == without_trailing_slashes(home.string()))
    return std::nullopt;
  return std::filesystem::path(*found);
}

std::optional<std::filesystem::path> desktop_download_dir() {
  std::ifstream in(paths::config_home() / "user-dirs.dirs", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return user_dirs_download(text, paths::home_dir());
}

std::filesystem::path screenshot_folder(const std::optional<std::filesystem::path>& user_profile,
                                        const std::filesystem::path& temp,
                                        const std::optional<std::filesystem::path>& desktop_downloads) {
  std::error_code ec;
  if (desktop_downloads && std::filesystem::is_directory(*desktop_downloads, ec)) return *desktop_downloads;
  if (user_profile) {
    const auto downloads = *user_profile / "Downloads";
    if (std::filesystem::is_directory(downloads, ec)) return downloads;
  }
  return temp;
}

std::string screenshot_file_name(const std::optional<std::string>& proposed, uint64_t now_ms) {
  std::string chosen;
  if (proposed) chosen = std::string(text::trim(*proposed));
  if (chosen.empty()) chosen = fmt::format("remote-{}.png", now_ms);

  std::string name;
  for (size_t i = 0; i < chosen.size();) {
    const char32_t c = text::next_code_point(chosen, i);
    name += allowed_name_char(c) ? static_cast<char>(c) : '_';
  }
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!(name.size() >= 4 && lower.ends_with(".png"))) name += ".png";
  return name;
}

Result<std::string> save_screenshot_to(const std::filesystem::path& folder, const std::string& data,
                                       const std::optional<std::string>& filename, uint64_t now_ms) {
  auto bytes = base64::decode_strict(text::trim(data));
  if (!bytes) return fail(fmt::format("截图数据解码失败：{}", bytes.error()));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("创建截图目录失败：{}", os_error_text(ec.value())));

  const std::filesystem::path path = folder / screenshot_file_name(filename, now_ms);
  // The folder may be the shared temporary one: a link planted at the name would have the write
  // land wherever it points, so a name taken by a link is refused rather than followed.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid() && errno == ELOOP)
    return fail(fmt::format("写入截图失败：{} 是一个符号链接，已拒绝写入", path.string()));
  if (!fd.valid()) return fail(fmt::format("写入截图失败：{}", os_error_text(errno)));
  if (const int err = write_all(fd.get(), *bytes)) return fail(fmt::format("写入截图失败：{}", os_error_text(err)));
  return path.string();
}

Result<std::string> save_screenshot(const std::string& data, const std::optional<std::string>& filename) {
  return save_screenshot_to(screenshot_folder(paths::user_profile_dir(), paths::temp_dir(), desktop_download_dir()),
                            data, filename, unix_millis_now());
}

Status save_file_chunk(App& app, const std::string& path, std::span<const uint8_t> data, bool truncate) {
  // A page may name any path; only a file the user picked in the save dialog may be written.
  if (!app.was_chosen_in_save_dialog(path))
    return fail("打开文件失败：该路径不是保存对话框中选择的文件，已拒绝写入");
  const int mode = truncate ? O_TRUNC : O_APPEND;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666));
  if (!fd.valid()) return fail(fmt::format("打开文件失败：{}", os_error_text(errno)));
  if (const int err = write_all(fd.get(), data)) return fail(fmt::format("写入文件失败：{}", os_error_text(err)));
  return {};
}

}  // namespace tessarin
