/*
 * Builds the TCP exchange for a relay controller and runs it blocking. Raw ASCII mode writes the
 * rendered line and reads nothing. Modbus mode writes the request, reads a 9-byte answer checked
 * against the unit id, then reads a 3-byte tail marked optional. switchTcpController reads the
 * JSON configuration first, so a configuration error returns before any connection.
 */
#include "light/modbus_tcp.h"

#include "light/tcp_exchange.h"

namespace kivora::light {

TcpExchange tcpControllerExchange(const TcpControllerConfig& config) {
  TcpExchange exchange;
  exchange.host = config.host;
  exchange.port = config.port;
  exchange.notFoundPrefix = "Controller not found: ";
  exchange.resolvePrefix = "TCP resolve failed: ";
  exchange.connectPrefix = "TCP connect failed: ";
  if (config.rawAscii) {
    const std::string line = rawAsciiLine(config);
    exchange.steps.push_back(TcpStep::write({line.begin(), line.end()}, "TCP write failed: "));
    return exchange;
  }
  const auto request = modbusTcpRequest(config);
  exchange.steps.push_back(TcpStep::write({request.begin(), request.end()}, "Modbus TCP write failed: "));
  // Copied into the checker by value, so the returned exchange does not refer to config.
  const uint8_t unitId = config.unitId;
  exchange.steps.push_back(TcpStep::read(
      9, "Modbus TCP read failed: ", [unitId](const uint8_t* answer) { return checkModbusTcpAnswer(answer, unitId); }));
  // The rest of the echo (address and value) is read but not compared.
  exchange.steps.push_back(TcpStep::read(3, "", {}, /*optional=*/true));
  return exchange;
}

Status runTcpController(const TcpControllerConfig& config, const LightSettings& settings) {
  return runTcpExchange(tcpControllerExchange(config), settings);
}

Status switchTcpController(const Json& config, bool on, const LightSettings& settings) {
  auto tcp = readTcpControllerConfig(config, on);
  if (!tcp) return tcp.takeError();
  return runTcpController(*tcp, settings);
}

}  // namespace kivora::light
