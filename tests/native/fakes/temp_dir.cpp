/*
 * Creates unique folders with mkdtemp and removes them recursively when their scope ends.
 * SharedTempDir passes its folder to a re-run child through an environment variable, and only the
 * process that created the folder removes it. The file helpers read, write and list without
 * throwing on missing files. ScopedEnv records a variable's old value before changing it and puts
 * that value back on destruction.
 */
#include "fakes/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessarin::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tessarin-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards pattern holds the path of the
  // folder it created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Folders a test made unwritable must be removable again.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Each directory is visited before the iterator descends into it, so adding owner rights here
    // lets both the walk and remove_all reach its contents. Errors are ignored so the destructor
    // never throws.
    if (it->is_directory(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

namespace {
constexpr const char* kSharedDirVariable = "TESSARIN_TEST_SHARED_DIR";
}

SharedTempDir::SharedTempDir() {
  // When the variable is already set, that folder is reused and owner_ stays false, so this
  // instance neither removes the folder nor clears the variable.
  if (const char* inherited = std::getenv(kSharedDirVariable)) {
    path_ = inherited;
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "tessarin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Only the instance that made the folder is marked owner. The variable is then set so that a
  // child process started later finds this same path.
  owner_ = true;
  ::setenv(kSharedDirVariable, pattern.c_str(), 1);
}

SharedTempDir::~SharedTempDir() {
  if (!owner_) return;
  ::unsetenv(kSharedDirVariable);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file gives nullopt. Binary mode returns the bytes exactly as stored.
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void write_text(const fs::path& file, const std::string& contents) {
  // Missing parent folders are created first, and an existing file is truncated rather than
  // appended to.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  // A missing or unreadable folder leaves the list empty. Names are sorted because directory order
  // is unspecified.
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_value_ = true;
    // The old value is copied because later setenv calls may overwrite the string that getenv
    // returned.
    old_value_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was unset before construction is unset again, not set to an empty string.
  if (had_value_) {
    ::setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tessarin::testing
