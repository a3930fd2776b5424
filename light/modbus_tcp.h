// TCP relay controllers: runs the exchange of what
// core/light/tcp_controller_request.h builds (a Modbus TCP coil write or a raw
// ASCII line).
#pragma once

#include "core/light/tcp_controller_request.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "light/light_settings.h"
#include "light/tcp_exchange.h"

namespace kivora::light {

// The exchange: connect, write, read (Modbus), close.
TcpExchange tcpControllerExchange(const TcpControllerConfig& config);
// Runs it blocking.
Status runTcpController(const TcpControllerConfig& config, const LightSettings& settings);

Status switchTcpController(const Json& config, bool on, const LightSettings& settings);

}  // namespace kivora::light
