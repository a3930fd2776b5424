// One JSON type for the whole core. Records keep their members in insertion
// order so rows come out in column order and persisted records stay stable.
// With it, the few readers and writers every module needs, once.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kivora {
using Json = nlohmann::ordered_json;

// A string member of an object; none when `j` is no object, lacks the member
// or holds anything but a string there.
inline std::optional<std::string> stringMember(const Json& j, const char* name) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The value, or null without one.
template <typename T>
Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// JSON text on one line that never throws: bytes that are not UTF-8 (outside
// input may carry them) are written as U+FFFD.
inline std::string dumpSafe(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kivora
