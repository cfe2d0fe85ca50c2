#pragma once

#include <nlohmann/json.hpp>

namespace tessarin {
using Json = nlohmann::json;
}
