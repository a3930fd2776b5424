#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivora {

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(uint8_t* out, size_t count) = 0;
  // Version 4 UUID in canonical lower-case hyphenated form.
  std::string uuidV4();
};

}  // namespace kivora
