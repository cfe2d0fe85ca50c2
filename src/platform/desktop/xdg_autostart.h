// Autostart at log-on through an XDG autostart entry, in place of the per-user Run key:
// "<config>/autostart/com.kestrowl.host.desktop" whose Exec line starts this program with no
// arguments. The program counts as registered only when the entry is there, not hidden, and its
// Exec line names exactly this program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tessarin {

class XdgAutostart {
 public:
  // The entry in $XDG_CONFIG_HOME (when absolute) or ~/.config, for the running program.
  XdgAutostart();
  // An entry in `config_dir`/autostart for `program`.
  XdgAutostart(std::filesystem::path config_dir, std::filesystem::path program);

  Result<bool> is_enabled() const;
  Status enable() const;
  // A missing entry is success.
  Status disable() const;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  Result<std::filesystem::path> program() const;

  std::filesystem::path entry_;
  std::optional<std::filesystem::path> program_;  // empty when it could not be determined
  std::string program_error_;
};

namespace desktop_entry {
// The Exec value (already in the key file's string escaping) that runs `argv` unchanged.
std::string exec_value(const std::vector<std::string>& argv);
// The arguments of an Exec value, or nothing when it is malformed.
std::optional<std::vector<std::string>> parse_exec(std::string_view value);
}  // namespace desktop_entry

}  // namespace tessarin
