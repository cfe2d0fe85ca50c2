#include "host/file_services.h"

#include <fcntl.h>

#include <cerrno>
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

}  // namespace

std::filesystem::path screenshot_folder(const std::optional<std::filesystem::path>& user_profile,
                                        const std::filesystem::path& temp) {
  if (user_profile) {
    const auto downloads = *user_profile / "Downloads";
    std::error_code ec;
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
  return save_screenshot_to(screenshot_folder(paths::user_profile_dir(), paths::temp_dir()), data, filename,
                            unix_millis_now());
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
