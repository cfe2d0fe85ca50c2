// The download folder of a user-dirs.dirs file: for any text the answer is nothing or an absolute
// path other than the home folder; and a line written as xdg-user-dirs-update writes it (the
// path escaped for the shell's double quotes) after any text names exactly that path.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/file_services.h"

namespace {

std::string shell_quoted(std::string_view path) {
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path home = "/home/用户";
  const auto found = tessarin::user_dirs_download(text, home);
  if (found) FUZZ_CHECK(found->is_absolute() && *found != home && *found != home / "");

  // The input's first line, as an absolute path and as one under the home folder.
  std::string name(text.substr(0, text.find('\n')));
  if (name.find('\0') != std::string::npos) return 0;
  const std::string absolute = "/" + name;
  const auto written = tessarin::user_dirs_download(std::string(text) + "\nXDG_DOWNLOAD_DIR=\"" + shell_quoted(absolute) + "\"\n", home);
  if (absolute.find_first_not_of('/') == std::string::npos || absolute.starts_with("/home/用户"))
    FUZZ_CHECK(!written || written->string() == absolute);
  else
    FUZZ_CHECK(written && written->string() == absolute);
  const auto under_home = tessarin::user_dirs_download("XDG_DOWNLOAD_DIR=\"$HOME/" + shell_quoted(name) + "\"", home);
  if (name.find_first_not_of('/') == std::string::npos)
    FUZZ_CHECK(!under_home);  // the home folder itself: turned off
  else
    FUZZ_CHECK(under_home && under_home->string() == home.string() + "/" + name);
  return 0;
}
