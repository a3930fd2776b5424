#include "light/light_dispatch.h"

#include "light/http_relay.h"
#include "light/light_config.h"
#include "light/modbus_tcp.h"
#include "light/mqtt.h"
#include "light/serial_relay.h"
#include "light/tuya.h"

namespace kivora::light {

Status runLightCommand(const std::string& driver, const std::string& configText, bool on,
                       const LightSettings& settings) {
  auto config = parseLightConfig(configText);
  if (!config) return config.takeError();
  if (driver == "http_relay") return switchHttpRelay(*config, on, settings);
  if (driver == "modbus_tcp") return switchTcpController(*config, on, settings);
  if (driver == "serial_relay") return switchSerialRelay(*config, on, settings);
  if (driver == "mqtt") return switchMqtt(*config, on, settings);
  if (driver == "tuya") return switchTuya(*config, on, settings);
  return okStatus();
}

}  // namespace kivora::light
