// Where the program keeps its files on Linux, in place of the Windows known folders.
#pragma once

#include <filesystem>
#include <system_error>

namespace tessarin::paths {

// The system temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else $HOME/.config.
std::filesystem::path config_home();

// The roaming application-data folder: $APPDATA when set, not empty and valid UTF-8; otherwise
// config_home().
std::filesystem::path roaming_dir();

// The application's own data folder: roaming_dir() joined with the identifier.
std::filesystem::path app_data_dir();

// The user's profile folder: $USERPROFILE when set and not empty, else the home folder.
std::filesystem::path user_profile_dir();

// The user's home folder: $HOME when set and not empty, else the password database's entry.
std::filesystem::path home_dir();

// Creates `folder` and every missing parent; folders created here are private to the user
// (mode 0700). An existing folder is success.
std::error_code create_private_dirs(const std::filesystem::path& folder);

}  // namespace tessarin::paths
