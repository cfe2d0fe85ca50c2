/*
 * Resolves per-user folders from environment variables with fixed fallbacks, and treats an empty
 * variable as unset. Creates folders with mode 0700. create_private_dirs only makes what is
 * missing. ensure_private_dirs also checks that the innermost levels are real directories owned by
 * this user and not writable by group or others.
 */
#include "platform/files/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/product.h"
#include "base/text_util.h"

namespace tessarin::paths {
namespace fs = std::filesystem;

namespace {
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

fs::path temp_dir() {
  const char* value = non_empty_env("TMPDIR");
  return value != nullptr ? fs::path(value) : fs::path("/tmp");
}

fs::path home_dir() {
  if (const char* home = non_empty_env("HOME")) return home;
  // Without HOME, the password database is asked; if that fails too, the root folder is used.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

fs::path config_home() {
  // A relative XDG_CONFIG_HOME is ignored, and ~/.config is used instead.
  if (const char* xdg = non_empty_env("XDG_CONFIG_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return xdg;
  }
  return home_dir() / ".config";
}

fs::path state_home() {
  if (const char* xdg = non_empty_env("XDG_STATE_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    return xdg;
  }
  return home_dir() / ".local" / "state";
}

fs::path roaming_dir() {
  // APPDATA is used only when it is valid UTF-8; otherwise the config home is used.
  if (const char* appdata = non_empty_env("APPDATA"); appdata != nullptr && text::is_valid_utf8(appdata)) {
    return appdata;
  }
  return config_home();
}

fs::path app_data_dir() { return roaming_dir() / kIdentifier; }

fs::path user_profile_dir() {
  if (const char* profile = non_empty_env("USERPROFILE")) return profile;
  return home_dir();
}

std::error_code create_private_dirs(const fs::path& folder) {
  if (folder.empty()) return {};
  // Walk up to the first existing ancestor, then create downwards.
  std::vector<fs::path> missing;
  fs::path current = folder;
  std::error_code error;
  // Example: for a/b/c where only a exists, missing becomes [a/b/c, a/b], and the loop below makes
  // a/b and then a/b/c.
  while (!current.empty() && !fs::exists(current, error)) {
    if (error) return error;
    missing.push_back(current);
    const fs::path parent = current.parent_path();
    // At the root, parent_path returns the same path, which ends the walk.
    if (parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted, since another process may make the same folder in the meantime.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::error_code(errno, std::generic_category());
    }
  }
  // Catches a path that already exists but is a file, not a folder.
  if (!fs::is_directory(folder, error)) {
    return error ? error : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::string ensure_private_dirs(const fs::path& folder, int own_levels) {
  fs::path normal = folder.lexically_normal();
  // Example: /x/y/ stays /x/y/ after normalising and has an empty filename; its parent_path is
  // /x/y.
  if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();  // a trailing "/"
  // The folders to own, top down; everything above them is only created when missing.
  std::vector<fs::path> owned;
  fs::path current = normal;
  // With own_levels 2 and /x/y/z, owned becomes [/x/y, /x/y/z] and current becomes /x; only /x is
  // created without the checks below.
  for (int level = 0; level < own_levels && current.has_filename(); ++level) {
    owned.insert(owned.begin(), current);
    current = current.parent_path();
  }
  if (const std::error_code error = create_private_dirs(current)) return error.message();
  // One level at a time, so nothing is ever made inside a folder that turns out not to be ours.
  for (const fs::path& dir : owned) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::error_code(errno, std::generic_category()).message();
    struct stat st {};
    // lstat instead of stat, so a symlink in place of the folder is seen and refused.
    if (::lstat(dir.c_str(), &st) != 0) return std::error_code(errno, std::generic_category()).message();
    if (S_ISLNK(st.st_mode)) return dir.string() + " 是一个符号链接";
    if (!S_ISDIR(st.st_mode)) return std::error_code(ENOTDIR, std::generic_category()).message();
    if (st.st_uid != ::geteuid()) return dir.string() + " 属于其他用户";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return dir.string() + " 可被其他用户写入";
  }
  return {};
}

}  // namespace tessarin::paths
