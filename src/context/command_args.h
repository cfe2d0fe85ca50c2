// Reads a command's arguments from the page's argument object by name, in the command's order,
// with one error text for every way an argument can be unreadable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "context/app.h"

namespace tessarin {

class ArgReader {
 public:
  ArgReader(App& app, const CommandCall& call) : app_(app), call_(call) {}

  Result<std::string> string(const char* key) const;
  Result<std::optional<std::string>> optional_string(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::optional<bool>> optional_boolean(const char* key) const;
  // An array of integers 0..255 (how the bridge sends a typed byte array).
  // A JSON array of integers 0 to 255, or the same bytes as standard Base64 text.
  Result<std::vector<uint8_t>> bytes(const char* key) const;
  // A `shell.Channel` of the calling page.
  Result<std::shared_ptr<Channel>> channel(const char* key) const;
  // The member as sent, null when missing; its own reader judges it.
  Json raw(const char* key) const;
  // The argument object's JSON text as the page sent it, duplicate keys and all.
  std::string raw_args() const;
  // Label of the calling window.
  const std::string& window() const { return call_.window; }

  // The shell's argument error: names the key and the command.
  std::string error(const char* key, std::string_view why) const;

 private:
  const Json* find(const char* key) const;

  App& app_;
  const CommandCall& call_;
};

}  // namespace tessarin
