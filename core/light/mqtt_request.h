// MQTT 3.1.1: the configuration read into one publish, and the packets of the
// exchange (CONNECT, PUBLISH at QoS 0) with the check of the broker's
// CONNACK. light/mqtt.h runs the exchange, plain or over TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::light {

struct MqttConfig {
  std::string host;
  uint16_t port = 1883;
  bool useTls = false;
  std::string topic;
  std::string payload;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool retain = false;
};

// Reads and checks the configuration; errors come before any network use.
Result<MqttConfig> readMqttConfig(const Json& config, bool on);

// The variable-length "remaining length" of the fixed header.
std::vector<uint8_t> encodeRemainingLength(size_t length);
// CONNECT with clean session and 30 s keep-alive; a password goes only with a
// user name.
Result<std::vector<uint8_t>> mqttConnectPacket(const std::string& clientId, const std::optional<std::string>& username,
                                               const std::optional<std::string>& password);
Result<std::vector<uint8_t>> mqttPublishPacket(const std::string& topic, const std::string& payload, bool retain);
// Checks the 4 bytes of CONNACK.
Status checkConnack(const uint8_t* connack);

}  // namespace kivora::light
