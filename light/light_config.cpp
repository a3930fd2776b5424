/*
 * Formats the current system time as decimal milliseconds since the epoch, clamping earlier times
 * to "0".
 */
#include "light/light_config.h"

#include <chrono>

namespace kivora::light {

std::string unixMillis() {
  using namespace std::chrono;
  auto millis = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return millis < 0 ? std::string("0") : std::to_string(millis);
}

}  // namespace kivora::light
