#include "light/modbus_tcp.h"

#include <cstdio>

#include "light/light_config.h"
#include "light/tcp_socket.h"

namespace kivora::light {

namespace {

constexpr const char* kHostRequired = "Controller IP / host is required";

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

Status checkModbusTcpAnswer(const uint8_t* answer, uint8_t unitId) {
  const unsigned transaction = (static_cast<unsigned>(answer[0]) << 8) | answer[1];
  if (transaction != 1 || answer[6] != unitId) return fail("Modbus TCP: mismatched response header");
  const uint8_t function = answer[7];
  if (function & 0x80) return fail("Modbus TCP exception code 0x" + hexByte(answer[8]));
  if (function == 0x05) return okStatus();
  return fail("Modbus TCP: unexpected function code 0x" + hexByte(function));
}

Status runTcpController(const TcpControllerConfig& config, const LightSettings& settings) {
  ResolvedAddress address;
  ResolveFailure resolveFailure;
  if (!resolveFirst(config.host, config.port, address, resolveFailure)) {
    if (resolveFailure.noAddress)
      return fail("Controller not found: " + config.host + ":" + std::to_string(config.port));
    return fail("TCP resolve failed: " + resolveFailure.error);
  }
  auto connected = TcpSocket::connect(address, settings.networkTimeoutMillis);
  if (!connected) return fail("TCP connect failed: " + connected.error());
  TcpSocket socket = std::move(connected).value();
  socket.setTimeouts(settings.networkTimeoutMillis);  // without limits when refused

  if (config.rawAscii) {
    const std::string line = decodeLineEscapes(renderTemplate(*config.command, config.coil, config.on));
    auto written = socket.writeAll(line.data(), line.size());
    if (!written) return fail("TCP write failed: " + written.error());
    return okStatus();
  }

  const auto request = modbusTcpRequest(config);
  auto written = socket.writeAll(request.data(), request.size());
  if (!written) return fail("Modbus TCP write failed: " + written.error());
  uint8_t answer[9];
  auto read = socket.readExact(answer, sizeof answer);
  if (!read) return fail("Modbus TCP read failed: " + read.error());
  auto checked = checkModbusTcpAnswer(answer, config.unitId);
  if (!checked) return checked;
  // The rest of the echo (address and value) is read but not compared.
  uint8_t rest[3];
  (void)socket.readExact(rest, sizeof rest);
  return okStatus();
}

Status switchTcpController(const Json& config, bool on, const LightSettings& settings) {
  auto tcp = readTcpControllerConfig(config, on);
  if (!tcp) return tcp.takeError();
  return runTcpController(*tcp, settings);
}

}  // namespace kivora::light
