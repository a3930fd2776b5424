// Small persisted records ("kivora-billiard-*"). Natively one file per key,
// written atomically; in the browser the page's localStorage.
#pragma once

#include <optional>
#include <string>

#include "core/util/result.h"

namespace kivora {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual Status set(const std::string& key, const std::string& value) = 0;
  virtual Status remove(const std::string& key) = 0;
};

}  // namespace kivora
