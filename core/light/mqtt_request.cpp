/*
 * Builds the MQTT 3.1.1 bytes for one switch and reads the driver's configuration into an
 * MqttConfig. readMqttConfig normalises the broker address (scheme, TLS choice and port) and picks
 * the payload. The CONNECT and PUBLISH builders fill a body through appendString and then frame it
 * with withFixedHeader, so the string and packet size limits live in one place. checkConnack turns
 * the broker's return code into a device-refused fault.
 */
#include "core/light/mqtt_request.h"

#include "core/light/light_config.h"
#include "core/platform/light_bridge.h"

namespace kivora::light {

namespace {

constexpr const char* kBrokerRequired = "MQTT broker host is required";
constexpr const char* kStringTooLong = "MQTT string exceeds 65535 bytes";
// The largest value four remaining-length bytes can encode: 2^28 - 1.
constexpr size_t kMaxRemainingLength = 268'435'455;

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An MQTT string is a two-byte big-endian length followed by the bytes, so 65535 is the cap. A
// 300-byte topic gets the prefix 0x01 0x2C. A string that is too long leaves `out` untouched.
Status appendString(std::vector<uint8_t>& out, const std::string& text) {
  if (text.size() > 65535) return fail(kStringTooLong);
  out.push_back(static_cast<uint8_t>(text.size() >> 8));
  out.push_back(static_cast<uint8_t>(text.size() & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
  return okStatus();
}

Result<std::vector<uint8_t>> withFixedHeader(uint8_t first, const std::vector<uint8_t>& rest) {
  // This bound keeps encodeRemainingLength to at most four bytes.
  if (rest.size() > kMaxRemainingLength) return fail("MQTT packet too large");
  std::vector<uint8_t> packet{first};
  auto length = encodeRemainingLength(rest.size());
  packet.insert(packet.end(), length.begin(), length.end());
  packet.insert(packet.end(), rest.begin(), rest.end());
  return packet;
}

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set while more bytes follow. For 321:
// 321 % 128 = 65 is sent as 0xC1, then 2 is sent as 0x02. Zero still yields the single byte 0x00,
// because the loop body runs once.
std::vector<uint8_t> encodeRemainingLength(size_t length) {
  std::vector<uint8_t> out;
  do {
    uint8_t byte = static_cast<uint8_t>(length % 128);
    length /= 128;
    if (length > 0) byte |= 0x80;
    out.push_back(byte);
  } while (length > 0);
  return out;
}

Result<std::vector<uint8_t>> mqttConnectPacket(const std::string& clientId, const std::optional<std::string>& username,
                                               const std::optional<std::string>& password) {
  // 0x80 announces a user name. 0x40 announces a password and is set only alongside a user name,
  // matching the payload written below.
  uint8_t flags = 0x02;  // clean session
  if (username) flags |= 0x80;
  if (username && password) flags |= 0x40;
  // The protocol name "MQTT" with its two-byte length, level 4 (3.1.1), the flags, and keep-alive
  // 0x001E = 30 seconds.
  std::vector<uint8_t> body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, flags, 0x00, 0x1E};
  if (auto s = appendString(body, clientId); !s) return s.takeError();
  if (username) {
    if (auto s = appendString(body, *username); !s) return s.takeError();
    if (password) {
      if (auto s = appendString(body, *password); !s) return s.takeError();
    }
  }
  return withFixedHeader(0x10, body);
}

Result<std::vector<uint8_t>> mqttPublishPacket(const std::string& topic, const std::string& payload, bool retain) {
  std::vector<uint8_t> body;
  if (auto s = appendString(body, topic); !s) return s.takeError();
  body.insert(body.end(), payload.begin(), payload.end());
  // 0x30 is PUBLISH at QoS 0, so no packet identifier follows the topic. The payload carries no
  // length prefix; its size comes from the remaining length.
  return withFixedHeader(static_cast<uint8_t>(0x30 | (retain ? 0x01 : 0x00)), body);
}

// Needs four readable bytes: type 0x20 with remaining length 2, then a session byte, then the
// return code at index 3.
Status checkConnack(const uint8_t* connack) {
  if (connack[0] != 0x20 || connack[1] != 0x02) return fail("MQTT: invalid CONNACK packet from broker");
  switch (connack[3]) {
    case 0: return okStatus();
    case 1: return fail(light_fault::kDeviceRefused, "MQTT: unacceptable protocol version");
    case 2: return fail(light_fault::kDeviceRefused, "MQTT: client identifier rejected");
    case 3: return fail(light_fault::kDeviceRefused, "MQTT: broker unavailable");
    case 4: return fail(light_fault::kDeviceRefused, "MQTT: bad username or password");
    case 5: return fail(light_fault::kDeviceRefused, "MQTT: not authorized");
    default:
      return fail(light_fault::kDeviceRefused, "MQTT: connection refused (code " + std::to_string(connack[3]) + ")");
  }
}

Result<MqttConfig> readMqttConfig(const Json& config, bool on) {
  MqttConfig mqtt;
  // A string "broker" member takes precedence over "host" even when it trims to nothing, which
  // then fails as a missing broker.
  std::string host = readRaw(config, "broker") ? readText(config, "broker") : readText(config, "host");
  if (host.empty()) return fail(kBrokerRequired);
  const bool tlsScheme = startsWith(host, "mqtts://") || startsWith(host, "ssl://") || startsWith(host, "tls://");
  mqtt.useTls = tlsScheme || readFlag(config, "use_tls");
  if (startsWith(host, "mqtts://")) {
    host.erase(0, 8);
  } else if (startsWith(host, "mqtt://")) {
    host.erase(0, 7);
  } else if (startsWith(host, "ssl://") || startsWith(host, "tls://") || startsWith(host, "tcp://")) {
    host.erase(0, 6);
  }
  host = stripTrailingSlashes(host);
  // Nothing left after the scheme names no broker either.
  if (host.empty()) return fail(kBrokerRequired);

  // UINT64_MAX stands for a missing or unreadable member. Such a value, or any value above 65535,
  // gives 8883 with TLS and 1883 without.
  const uint64_t portValue = readCount(config, "port", UINT64_MAX);
  mqtt.port = portValue <= 65535 ? static_cast<uint16_t>(portValue) : (mqtt.useTls ? 8883 : 1883);
  // A port after the last colon overrides the member. "broker.local:1884" gives host
  // "broker.local" and port 1884. "broker.local:" fails, because parseDecimal rejects empty text.
  auto colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string portText = host.substr(colon + 1);
    auto port = parseDecimal(portText, 65535);
    if (!port) return fail("Invalid MQTT port: " + portText);
    mqtt.port = static_cast<uint16_t>(*port);
    host = trimWhitespace(host.substr(0, colon));
    if (host.empty()) return fail(kBrokerRequired);
  }
  mqtt.host = host;

  mqtt.topic = readText(config, "topic");
  if (mqtt.topic.empty()) return fail("MQTT topic is required");
  std::string username = readText(config, "username");
  if (!username.empty()) mqtt.username = std::move(username);
  auto password = readRaw(config, "password");
  // The password is kept exactly as stored, untrimmed. An empty one counts as no password.
  if (password && !password->empty()) mqtt.password = std::move(password);

  std::string payload = readText(config, on ? "payload_on" : "payload_off");
  // An empty or missing payload member falls back to "ON" or "OFF".
  mqtt.payload = payload.empty() ? std::string(on ? "ON" : "OFF") : std::move(payload);
  mqtt.retain = readFlag(config, "retain");
  return mqtt;
}

}  // namespace kivora::light
