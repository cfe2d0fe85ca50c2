// A fresh folder under the system temporary folder, removed with everything in it at the end of
// its scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// A temporary folder for death tests. Their child process runs the test body again from the
// start; it finds the parent's folder through an environment variable instead of making its own.
// Only the parent removes it.
class SharedTempDir {
 public:
  SharedTempDir();
  SharedTempDir(const SharedTempDir&) = delete;
  SharedTempDir& operator=(const SharedTempDir&) = delete;
  ~SharedTempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
  bool owner_ = false;
};

// The whole contents of a file, or nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& contents);
// File names in `folder`, sorted.
std::vector<std::string> list_names(const std::filesystem::path& folder);

// Sets an environment variable for the scope and restores the previous value (or its absence).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // null value unsets
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace tessarin::testing
