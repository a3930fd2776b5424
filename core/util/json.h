// One JSON type for the whole core. Records keep their members in insertion
// order so rows come out in column order and persisted records stay stable.
#pragma once

#include <nlohmann/json.hpp>

namespace kivora {
using Json = nlohmann::ordered_json;
}  // namespace kivora
