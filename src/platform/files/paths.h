// Where the program keeps its files on Linux, in place of the Windows known folders.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tessarin::paths {

// The system temporary folder: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else $HOME/.config.
std::filesystem::path config_home();

// The user's state folder (logs and other data worth keeping but not worth backing up):
// $XDG_STATE_HOME when it is absolute, else $HOME/.local/state.
std::filesystem::path state_home();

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

// create_private_dirs, then refuses the folder unless its last `own_levels` components (the
// folder, its parent, ...) are each a real folder (not a symbolic link) owned by this user and
// writable by nobody else: a folder someone else made first, or a link they planted, could
// steer or read what the program writes there. The error names the folder and why.
std::string ensure_private_dirs(const std::filesystem::path& folder, int own_levels);

}  // namespace tessarin::paths
