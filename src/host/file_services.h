// The two file-writing commands of the pages: a viewer's screenshot saved into the user's
// download folder (the temporary folder when there is none), and a received file written chunk
// by chunk to a path that the save dialog gave the user in this process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "context/app.h"

namespace tessarin {

// The download folder a user-dirs.dirs file (the XDG user-dirs convention) names: its last valid
// line XDG_DOWNLOAD_DIR="VALUE", VALUE being "$HOME/path" (joined to `home`) or "/path", quoted
// and escaped as the shell reads it. Nothing when no line names one in that form, or when it
// names the home folder itself (the convention's way of turning a folder off).
std::optional<std::filesystem::path> user_dirs_download(std::string_view user_dirs, const std::filesystem::path& home);

// The desktop's download folder, from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs).
std::optional<std::filesystem::path> desktop_download_dir();

// `desktop_downloads` when that path is a folder; else "Downloads" under `user_profile` when that
// is one (links followed); otherwise `temp`.
std::filesystem::path screenshot_folder(const std::optional<std::filesystem::path>& user_profile,
                                        const std::filesystem::path& temp,
                                        const std::optional<std::filesystem::path>& desktop_downloads = std::nullopt);

// The trimmed proposal (or "remote-{now_ms}.png" when it is absent or blank) with every
// character other than ASCII letters, digits, ".", "_" and "-" replaced by one "_", and ".png"
// appended unless it already ends so (any letter case).
std::string screenshot_file_name(const std::optional<std::string>& proposed, uint64_t now_ms);

// Decodes the Base64 `data` and writes it into `folder` (created when missing) under the name
// made from `filename`; answers the file's full path.
Result<std::string> save_screenshot_to(const std::filesystem::path& folder, const std::string& data,
                                       const std::optional<std::string>& filename, uint64_t now_ms);

// The command: the folder from the desktop's download folder, the user's profile folder and the
// temporary folder, the time now.
Result<std::string> save_screenshot(const std::string& data, const std::optional<std::string>& filename);

// Writes `data` to `path` from its start (`truncate`) or at its end. Only paths the save dialog
// returned in this process are written; any other is refused as an open failure.
Status save_file_chunk(App& app, const std::string& path, std::span<const uint8_t> data, bool truncate);

}  // namespace tessarin
