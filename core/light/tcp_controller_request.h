// TCP relay controllers: one Modbus TCP coil write (Write Single Coil), or one
// raw ASCII line built from a template. The configuration is read into what a
// command writes; light/modbus_tcp.h runs the exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"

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
// The raw ASCII line: the command template filled in with the coil and the
// state, \r and \n turned into CR and LF.
std::string rawAsciiLine(const TcpControllerConfig& config);
// Checks the first 9 bytes of the answer.
Status checkModbusTcpAnswer(const uint8_t* answer, uint8_t unitId);

}  // namespace kivora::light
