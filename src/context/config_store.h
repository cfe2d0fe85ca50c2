// The program's way into the settings store "settings.json".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "context/app.h"
#include "platform/store.h"

namespace tessarin::config_store {

inline constexpr const char* kStoreFile = "settings.json";

// The shared store, or the store facility's error text (also logged).
Result<std::shared_ptr<Store>> open(App& app);
// The value under `key` when it is a JSON string.
std::optional<std::string> get_string(App& app, const std::string& key);
// Stores `value` as a JSON string; the error text of a failed open.
Status set_string(App& app, const std::string& key, const std::string& value);
// True when missing, not a string or the store fails; otherwise the trimmed, ASCII-lowercased
// text is "1" or "true".
bool get_bool(App& app, const std::string& key);

}  // namespace tessarin::config_store
