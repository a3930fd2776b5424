#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivora {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with `count` random bytes. REQUIRES: never fails and never
  // throws; a host whose sources all fail ends the program rather than hand
  // the core predictable bytes. Called on the core's thread.
  virtual void fill(uint8_t* out, size_t count) = 0;
  // Version 4 UUID in canonical lower-case hyphenated form.
  std::string uuidV4();
};

}  // namespace kivora
