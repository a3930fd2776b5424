// billiard_toggle_light on the host: parse the configuration text, pick the
// driver by its code and run it once. Blocking: callers run it off the core's
// thread (NativeLightBridge does).
#pragma once

#include <string>

#include "core/util/result.h"
#include "light/light_settings.h"
#include "light/tcp_exchange.h"

namespace kivora::light {

// Codes are matched exactly; any other code (also "" and "none") succeeds
// without doing anything.
Status runLightCommand(const std::string& driver, const std::string& configText, bool on,
                       const LightSettings& settings);

// How a command can run without blocking its caller.
struct LightCommandPlan {
  enum class Kind {
    Nothing,   // a code without a driver: succeeds at once
    Exchange,  // a plain TCP exchange with an address in digits (startTcpExchange)
    Blocking,  // anything else: runLightCommand off the caller's thread
  };
  Kind kind = Kind::Blocking;
  TcpExchange exchange;
};

// Reads the configuration of the drivers whose exchange can run
// asynchronously (Modbus TCP and raw ASCII controllers, MQTT without TLS);
// an error is the command's result, as runLightCommand would give it.
Result<LightCommandPlan> planLightCommand(const std::string& driver, const std::string& configText, bool on);

}  // namespace kivora::light
