// The configuration reading rules (core/light/light_config.h) and what only
// the device side needs besides them.
#pragma once

#include <string>

#include "core/light/light_config.h"

namespace kivora::light {

// The current system time in milliseconds since 1970 as decimal digits ("0"
// before 1970): the MQTT client identifier's suffix, the Tuya signature's
// timestamp.
std::string unixMillis();

}  // namespace kivora::light
