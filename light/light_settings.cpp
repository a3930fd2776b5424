/*
 * Starts from the defaults and lets each set environment variable replace its field; a variable
 * set but empty gives an empty field.
 */
#include "light/light_settings.h"

#include <cstdlib>

namespace kivora::light {

LightSettings LightSettings::fromEnvironment() {
  LightSettings settings;
  if (const char* ca = std::getenv(kMqttCaFileVariable)) settings.mqttExtraCaFile = ca;
  if (const char* base = std::getenv(kTuyaBaseUrlVariable)) settings.tuyaBaseUrl = base;
  return settings;
}

}  // namespace kivora::light
