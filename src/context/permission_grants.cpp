/*
 * Builds the bridge's grants from two fixed lists, giving every listed operation the same four
 * window patterns. grant_allows answers whether a grant covers an operation for a window label,
 * matching the label against each pattern with a glob where '*' matches any run of characters.
 */
#include "context/permission_grants.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tessarin {

namespace {

constexpr std::array<std::string_view, 9> kGrantedOperations{
    "event:listen",
    "event:unlisten",
    "event:emit",
    "event:emit-to",
    "window:close",
    "window:set-fullscreen",
    "window:set-always-on-top",
    "window:show",
    "dialog:save",
};

constexpr std::array<std::string_view, 4> kWindowPatterns{
    "about",
    "main",
    "remote-view-*",
    "settings",
};

}  // namespace

std::vector<CommandGrant> command_grants() {
  std::vector<CommandGrant> grants;
  grants.reserve(kGrantedOperations.size());
  for (std::string_view operation : kGrantedOperations) {
    grants.push_back({std::string(operation), {kWindowPatterns.begin(), kWindowPatterns.end()}});
  }
  return grants;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching that falls back to the last star: linear for one star, never exponential.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Records the star and the text position. On a later mismatch the star takes one more
      // character and matching resumes after it, so "remote-view-*" ends with the star covering
      // the "2" of "remote-view-2".
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool grant_allows(const AppContext& context, std::string_view operation, std::string_view label) {
  // The operation must match exactly; only the window label goes through the patterns.
  return std::ranges::any_of(context.grants, [&](const CommandGrant& grant) {
    return grant.operation == operation &&
           std::ranges::any_of(grant.window_patterns,
                               [&](const std::string& pattern) { return glob_match(pattern, label); });
  });
}

}  // namespace tessarin
