// Settings of the light drivers that are not part of a table's LightConfig.
#pragma once

#include <string>

namespace kivora::light {

// Environment variable naming one extra PEM file of certificate authorities
// that MQTT over TLS trusts besides the system's store (for brokers with a
// private authority). Unset: only the system's store.
inline constexpr const char* kMqttCaFileVariable = "KIVORA_MQTT_CA_FILE";
// Environment variable replacing the Tuya cloud's base URL for every region
// (used by tests against a local fixture). Unset: the real endpoints.
inline constexpr const char* kTuyaBaseUrlVariable = "KIVORA_TUYA_BASE_URL";

struct LightSettings {
  // Extra CA file for MQTT over TLS; empty for none.
  std::string mqttExtraCaFile;
  // Replaces the Tuya region's base URL when not empty.
  std::string tuyaBaseUrl;
  // Limit for each network step: connect, each read, each write, each HTTP
  // request.
  int networkTimeoutMillis = 5000;
  // Limit for serial port operations.
  int serialTimeoutMillis = 3000;

  static LightSettings fromEnvironment();
};

}  // namespace kivora::light
