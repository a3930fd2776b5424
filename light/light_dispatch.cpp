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

Result<LightCommandPlan> planLightCommand(const std::string& driver, const std::string& configText, bool on) {
  LightCommandPlan plan;
  const bool tcpController = driver == "modbus_tcp";
  if (!tcpController && driver != "mqtt") {
    const bool known = driver == "http_relay" || driver == "serial_relay" || driver == "tuya";
    plan.kind = known ? LightCommandPlan::Kind::Blocking : LightCommandPlan::Kind::Nothing;
    return plan;
  }
  auto config = parseLightConfig(configText);
  if (!config) return config.takeError();
  if (tcpController) {
    auto tcp = readTcpControllerConfig(*config, on);
    if (!tcp) return tcp.takeError();
    plan.exchange = tcpControllerExchange(*tcp);
  } else {
    auto mqtt = readMqttConfig(*config, on);
    if (!mqtt) return mqtt.takeError();
    if (mqtt->useTls) return plan;  // the TLS channel runs blocking
    auto exchange = mqttExchange(*mqtt);
    if (!exchange) return exchange.takeError();
    plan.exchange = std::move(exchange).value();
  }
  // A name may need a resolver that blocks.
  if (isNumericHost(plan.exchange.host)) plan.kind = LightCommandPlan::Kind::Exchange;
  return plan;
}

}  // namespace kivora::light
