// Replaces a file's contents so that readers see either the old or the new file, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tessarin {

// Writes `contents` to a temporary file beside `target` (mode `mode`), flushes it to disk and
// renames it over `target`. Missing folders are created private to the user. On failure the
// temporary file is removed and `target` is untouched; the error is a readable text.
Status write_file_atomic(const std::filesystem::path& target, std::string_view contents, unsigned mode = 0600);

}  // namespace tessarin
