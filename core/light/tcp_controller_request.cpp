/*
 * Reads a TCP relay controller configuration into what one switch sends: a Modbus TCP Write Single
 * Coil frame, or a raw ASCII line filled in from the command template. checkModbusTcpAnswer checks
 * the controller's reply against the fixed transaction 1 and the configured unit. Describe in
 * light_request.cpp also relies on modbusTcpRequest and rawAsciiLine for its previews.
 */
#include "core/light/tcp_controller_request.h"

#include <cstdio>

#include "core/light/light_config.h"
#include "core/platform/light_bridge.h"

namespace kivora::light {

namespace {

constexpr const char* kHostRequired = "Controller IP / host is required";

// Two uppercase hex digits, so 10 gives "0A". The buffer has room for the terminating NUL.
std::string hexByte(uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

}  // namespace

Result<TcpControllerConfig> readTcpControllerConfig(const Json& config, bool on) {
  TcpControllerConfig tcp;
  tcp.on = on;
  std::string host = readText(config, "host");
  if (host.empty()) return fail(kHostRequired);
  if (host.size() > 5 && host.rfind("tcp://", 0) == 0) host.erase(0, 6);
  host = stripTrailingSlashes(host);
  // Nothing left after the scheme names no controller either.
  if (host.empty()) return fail(kHostRequired);

  tcp.rawAscii = readRaw(config, "protocol") == std::optional<std::string>("raw_ascii");
  // Raw ASCII defaults to 4196 and Modbus to 502. An out-of-range member falls back to 502 in
  // either mode.
  const uint64_t portValue = readCount(config, "port", tcp.rawAscii ? 4196 : 502);
  auto colon = host.rfind(':');
  if (colon != std::string::npos) {
    const std::string portText = host.substr(colon + 1);
    auto port = parseDecimal(portText, 65535);
    if (!port) return fail("Invalid TCP port: " + portText);
    tcp.port = static_cast<uint16_t>(*port);
    host = trimWhitespace(host.substr(0, colon));
    if (host.empty()) return fail(kHostRequired);
  } else {
    tcp.port = portValue <= 65535 ? static_cast<uint16_t>(portValue) : 502;
  }
  tcp.host = host;

  // Out-of-range values fall back to unit 1 and coil 0.
  const uint64_t unit = readCount(config, "unit_id", 1);
  tcp.unitId = unit <= 255 ? static_cast<uint8_t>(unit) : 1;
  const uint64_t coil = readCount(config, "coil", 0);
  tcp.coil = coil <= 65535 ? static_cast<uint16_t>(coil) : 0;

  std::string command = readText(config, "command");
  if (!command.empty()) tcp.command = std::move(command);
  if (tcp.rawAscii && !tcp.command) return fail("TCP command template is required for Raw ASCII mode");
  return tcp;
}

std::array<uint8_t, 12> modbusTcpRequest(const TcpControllerConfig& config) {
  return {0x00,
          0x01,  // transaction identifier
          0x00,
          0x00,  // protocol identifier
          0x00,
          0x06,  // bytes that follow
          config.unitId,
          0x05,  // Write Single Coil
          static_cast<uint8_t>(config.coil >> 8),
          static_cast<uint8_t>(config.coil & 0xFF),
          static_cast<uint8_t>(config.on ? 0xFF : 0x00),
          0x00};
}

// Reads bytes 0 to 8. The transaction must be 1, as modbusTcpRequest sends, and byte 6 must be the
// unit sent. A set high bit in the function byte marks an exception, whose code is byte 8. A plain
// 0x05 is the echoed write.
Status checkModbusTcpAnswer(const uint8_t* answer, uint8_t unitId) {
  const unsigned transaction = (static_cast<unsigned>(answer[0]) << 8) | answer[1];
  if (transaction != 1 || answer[6] != unitId) return fail("Modbus TCP: mismatched response header");
  const uint8_t function = answer[7];
  if (function & 0x80) return fail(light_fault::kDeviceRefused, "Modbus TCP exception code 0x" + hexByte(answer[8]));
  if (function == 0x05) return okStatus();
  return fail("Modbus TCP: unexpected function code 0x" + hexByte(function));
}

std::string rawAsciiLine(const TcpControllerConfig& config) {
  // The coil fills {pin} and {channel}. A missing command renders as an empty line.
  return decodeLineEscapes(renderTemplate(config.command.value_or(""), config.coil, config.on));
}

}  // namespace kivora::light
