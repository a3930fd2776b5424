// The light configuration record as a table stores it: any text, read by
// every driver's configuration reader and turned into the bytes or request a
// command would send. Nothing here touches the network or a port.
#include <cstdint>
#include <string>

#include "light/http_relay.h"
#include "light/light_config.h"
#include "light/light_settings.h"
#include "light/modbus_tcp.h"
#include "light/mqtt.h"
#include "light/serial_relay.h"
#include "light/tuya.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kivora;
using namespace kivora::light;

namespace {

void readAsEveryDriver(const Json& config, bool on) {
  if (auto http = readHttpRelayConfig(config, on)) {
    FUZZ_CHECK(http->url.rfind("http://", 0) == 0 || http->url.rfind("https://", 0) == 0);
    FUZZ_CHECK(http->method == "GET" || http->method == "POST" || http->method == "PUT");
  }
  if (auto tcp = readTcpControllerConfig(config, on)) {
    FUZZ_CHECK(!tcp->host.empty());
    FUZZ_CHECK(!tcp->rawAscii || tcp->command.has_value());
    const auto request = modbusTcpRequest(*tcp);
    FUZZ_CHECK(request[6] == tcp->unitId);
    FUZZ_CHECK(((request[8] << 8) | request[9]) == tcp->coil);
  }
  if (auto mqtt = readMqttConfig(config, on)) {
    FUZZ_CHECK(!mqtt->host.empty());
    // Packets the reader accepted may still be too long to encode; those
    // fail with a message, never with a malformed packet.
    if (auto connect = mqttConnectPacket("kivora-fuzz", mqtt->username, mqtt->password))
      FUZZ_CHECK(!connect->empty() && (*connect)[0] == 0x10);
    if (auto publish = mqttPublishPacket(mqtt->topic, mqtt->payload, mqtt->retain))
      FUZZ_CHECK(!publish->empty() && ((*publish)[0] & 0xF0) == 0x30);
  }
  LightSettings settings;
  if (auto tuya = readTuyaConfig(config, on, settings)) {
    FUZZ_CHECK(!tuya->deviceId.empty() && !tuya->clientId.empty() && !tuya->secret.empty());
    const std::string body = tuyaCommandBody(tuya->switchCode, on);
    FUZZ_CHECK(Json::parse(body, nullptr, false).is_object());
    FUZZ_CHECK(tuyaSign(*tuya, "token", "1767225600000", "POST", body, "/v1.0/devices/x/commands").size() == 64);
  }
  if (auto serial = readSerialRelayConfig(config, on)) {
    FUZZ_CHECK(!serial->portName.empty());
    FUZZ_CHECK(!serial->frame.empty());
    if (serial->protocol == SerialProtocol::ModbusRtu) {
      FUZZ_CHECK(serial->frame.size() == 8);
      FUZZ_CHECK(crc16Modbus(serial->frame.data(), serial->frame.size()) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  // The text helpers take the same outside text.
  const std::string trimmed = trimWhitespace(text);
  FUZZ_CHECK(trimWhitespace(trimmed) == trimmed);
  FUZZ_CHECK(trimmed.size() <= text.size());
  if (auto n = parseDecimal(text, 65535)) FUZZ_CHECK(*n <= 65535);
  (void)renderTemplate(text, 7, size % 2 == 0);
  FUZZ_CHECK(decodeLineEscapes(text).size() <= text.size());
  FUZZ_CHECK(stripTrailingSlashes(text).size() <= text.size());

  auto config = parseLightConfig(text);
  if (!config) {
    FUZZ_CHECK(!config.error().empty());
    return 0;
  }
  readAsEveryDriver(*config, false);
  readAsEveryDriver(*config, true);
  return 0;
}
