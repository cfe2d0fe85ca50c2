// The key/value store facility: one JSON object per file, shared by every open in the process,
// saved automatically a short delay after each change.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace tessarin {

class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<Json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, Json value) = 0;
  // Removes the key; answers whether it was there.
  virtual bool remove(const std::string& key) = 0;
  // Writes pending changes now (the process is about to end).
  virtual void flush() = 0;
};

}  // namespace tessarin
