// billiard_toggle_light on the host: parse the configuration text, pick the
// driver by its code and run it once. Blocking: callers run it off the core's
// thread (NativeLightBridge does).
#pragma once

#include <string>

#include "core/util/result.h"
#include "light/light_settings.h"

namespace kivora::light {

// Codes are matched exactly; any other code (also "" and "none") succeeds
// without doing anything.
Status runLightCommand(const std::string& driver, const std::string& configText, bool on,
                       const LightSettings& settings);

}  // namespace kivora::light
