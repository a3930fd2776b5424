/*
 * Builds version 4 UUID text from sixteen bytes drawn through Random::fill.
 */
#include "core/platform/random.h"

namespace kivora {

std::string Random::uuidV4() {
  uint8_t b[16];
  fill(b, sizeof b);
  // Sets the version nibble to 4 and the top variant bits to 10, the RFC 4122 layout.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

}  // namespace kivora
