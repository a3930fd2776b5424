/*
 * Turns a driver code and configuration text into one LightRequest and answers three questions
 * about it: whether a code names a driver, what one-line preview to show, and whether the device
 * confirms the switch. buildLightRequest parses the text once and hands the JSON to the driver's
 * reader, and wrap lifts that reader's result into the shared variant. Describe and confirmsSwitch
 * then branch on which alternative the variant holds. The previews read unit, coil and state back
 * out of the frames the drivers build, so they show the bytes that are written.
 */
#include "core/light/light_request.h"

#include <algorithm>
#include <iterator>

#include "core/light/light_config.h"

namespace kivora::light {

namespace {

// CR and LF as the operator typed them.
std::string visibleLine(std::string_view line) { return replaceAll(replaceAll(line, "\r", "\\r"), "\n", "\\n"); }

std::string endpoint(const std::string& host, uint16_t port) { return host + ":" + std::to_string(port); }

const char* stateText(bool on) { return on ? "ON" : "OFF"; }

struct Describe {
  std::optional<std::string> operator()(const HttpRelayConfig& r) const {
    return r.method == "GET" ? r.url : r.method + " " + r.url;
  }
  std::optional<std::string> operator()(const TuyaConfig&) const { return std::nullopt; }
  std::optional<std::string> operator()(const MqttConfig& r) const {
    return std::string(r.useTls ? "mqtts" : "mqtt") + "://" + endpoint(r.host, r.port) + " → " + r.topic + " = " +
           r.payload;
  }
  std::optional<std::string> operator()(const TcpControllerConfig& r) const {
    if (r.rawAscii) return "tcp://" + endpoint(r.host, r.port) + " → " + visibleLine(rawAsciiLine(r));
    const auto frame = modbusTcpRequest(r);
    // Bytes 8 and 9 of the Modbus TCP frame hold the coil, high byte first. Coil 300 is sent as
    // 0x01 0x2C, and (1 << 8) | 44 = 300. Byte 6 is the unit, and byte 10 is 0xFF only when
    // switching on.
    const unsigned coil = (unsigned{frame[8]} << 8) | frame[9];
    return "modbus://" + endpoint(r.host, r.port) + " [unit " + std::to_string(frame[6]) + ", coil " +
           std::to_string(coil) + " → " + stateText(frame[10] == 0xFF) + "]";
  }
  std::optional<std::string> operator()(const SerialRelayConfig& r) const {
    const std::string where = r.portName + " @ " + std::to_string(r.baudRate);
    const auto& f = r.frame;
    switch (r.protocol) {
      case SerialProtocol::Ascii: return where + " → " + visibleLine(std::string(f.begin(), f.end()));
      case SerialProtocol::Lcus:
        // In an LCUS frame, byte 1 is the relay number and byte 2 is the state (0x01 for on). at()
        // throws rather than reading past a frame that is too short.
        return where + " [LCUS ch " + std::to_string(f.at(1)) + " → " + stateText(f.at(2) == 0x01) + "]";
      case SerialProtocol::ModbusRtu: {
        // An RTU frame has no MBAP header, so the unit is byte 0 and the coil is bytes 2 and 3.
        // The on value is 0xFF at byte 4.
        const unsigned coil = (unsigned{f.at(2)} << 8) | f.at(3);
        return where + " [Modbus RTU unit " + std::to_string(f.at(0)) + ", coil " + std::to_string(coil) + " → " +
               stateText(f.at(4) == 0xFF) + "]";
      }
    }
    // Reached only when the protocol holds a value outside the three enumerators.
    return std::nullopt;
  }
};

// An error passes through unchanged. A value becomes the matching alternative inside a present
// optional.
template <typename Config>
Result<std::optional<LightRequest>> wrap(Result<Config> config) {
  if (!config) return config.takeError();
  return std::optional<LightRequest>(LightRequest(std::move(config).value()));
}

}  // namespace

bool isLightDriver(std::string_view code) {
  return std::any_of(std::begin(kLightDrivers), std::end(kLightDrivers), [&](const char* d) { return code == d; });
}

Result<std::optional<LightRequest>> buildLightRequest(std::string_view driver, std::string_view configText, bool on,
                                                      std::string_view tuyaBaseUrl) {
  auto config = parseLightConfig(configText);
  // Parsing comes before the driver lookup, so a broken text is reported even for a code that has
  // no driver.
  if (!config) return config.takeError();
  if (driver == "http_relay") return wrap(readHttpRelayConfig(*config, on));
  if (driver == "modbus_tcp") return wrap(readTcpControllerConfig(*config, on));
  if (driver == "serial_relay") return wrap(readSerialRelayConfig(*config, on));
  if (driver == "mqtt") return wrap(readMqttConfig(*config, on));
  if (driver == "tuya") return wrap(readTuyaConfig(*config, on, tuyaBaseUrl));
  // An unknown code succeeds with an empty optional, so callers can tell "switch nothing" apart
  // from a failure.
  return std::optional<LightRequest>();
}

std::optional<std::string> describeLightRequest(const LightRequest& request) { return std::visit(Describe{}, request); }

bool confirmsSwitch(const LightRequest& request) {
  if (const auto* tcp = std::get_if<TcpControllerConfig>(&request)) return !tcp->rawAscii;
  // Set only for Modbus RTU sent to a non-zero unit, so LCUS, ASCII and broadcast frames count as
  // unconfirmed.
  if (const auto* serial = std::get_if<SerialRelayConfig>(&request)) return !serial->expectedAnswer.empty();
  // HTTP relay and Tuya reach this line and count as confirming. MQTT is the only alternative left
  // that does not.
  return !std::holds_alternative<MqttConfig>(request);
}

}  // namespace kivora::light
