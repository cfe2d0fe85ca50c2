/*
 * Replaces a file by writing a hidden temporary file beside it, syncing it and renaming it over
 * the target, so the rename is the one step that switches the contents.
 */
#include "platform/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fmt/std.h>
#include <string>

#include "platform/files/paths.h"
#include "platform/files/unique_fd.h"

namespace tessarin {
namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::strerror(code); }

}  // namespace

Status write_file_atomic(const fs::path& target, std::string_view contents, unsigned mode) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (const std::error_code error = paths::create_private_dirs(folder)) {
    return fail(fmt::format("创建目录 {} 失败：{}", folder.string(), error.message()));
  }
  // The temporary file sits in the same folder, so the rename stays within one filesystem;
  // mkostemp replaces XXXXXX with a unique suffix.
  std::string temp_name = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(fmt::format("创建临时文件 {} 失败：{}", temp_name, os_error(errno)));

  const auto abandon = [&](std::string what) {
    // errno is saved first because the close and unlink that follow can change it.
    const int code = errno;
    fd.reset();
    ::unlink(temp_name.c_str());
    return fail(fmt::format("{} {} 失败：{}", what, target.string(), os_error(code)));
  };
  if (::fchmod(fd.get(), mode) != 0) return abandon("设置权限");
  if (write_all(fd.get(), contents) != 0) return abandon("写入");
  if (::fsync(fd.get()) != 0) return abandon("同步");
  // The close is checked because it can report an error from an earlier write.
  if (fd.reset() != 0) return abandon("关闭");
  if (::rename(temp_name.c_str(), target.c_str()) != 0) return abandon("替换");

  // Make the rename itself durable; a failure here leaves a correct file and is not reported.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace tessarin
