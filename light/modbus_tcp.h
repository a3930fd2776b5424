// TCP relay controllers: one Modbus TCP coil write (Write Single Coil), or one
// raw ASCII line built from a template.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"
#include "light/light_settings.h"
#include "light/tcp_exchange.h"

namespace kivora::light {

struct TcpControllerConfig {
  std::string host;
  uint16_t port = 502;
  bool rawAscii = false;
  uint8_t unitId = 1;
  uint16_t coil = 0;
  std::optional<std::string> command;
  bool on = false;
};

// Reads and checks the configuration; errors come before any network use.
Result<TcpControllerConfig> readTcpControllerConfig(const Json& config, bool on);

// The 12-byte Write Single Coil request (transaction 1).
std::array<uint8_t, 12> modbusTcpRequest(const TcpControllerConfig& config);
// Checks the first 9 bytes of the answer.
Status checkModbusTcpAnswer(const uint8_t* answer, uint8_t unitId);

// The exchange: connect, write, read (Modbus), close.
TcpExchange tcpControllerExchange(const TcpControllerConfig& config);
// Runs it blocking.
Status runTcpController(const TcpControllerConfig& config, const LightSettings& settings);

Status switchTcpController(const Json& config, bool on, const LightSettings& settings);

}  // namespace kivora::light
