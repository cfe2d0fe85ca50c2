// The error text of a result, or nothing when it succeeded, so that a test can compare it with
// the text it expects without reading the error of a success (which is undefined behaviour).
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tessarin::testing {

template <class T>
std::optional<std::string> error_of(const std::expected<T, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace tessarin::testing
