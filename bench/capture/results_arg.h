// The one argument every capture benchmark takes: --results=FILE, where its figures go as JSON.
#pragma once

#include <string>
#include <string_view>

namespace tessarin::bench {

// Empty when the argument is absent: the figures are only printed.
inline std::string results_path(int argc, char** argv) {
  constexpr std::string_view kFlag = "--results=";
  std::string path;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with(kFlag)) path = argv[i] + kFlag.size();
  return path;
}

}  // namespace tessarin::bench
