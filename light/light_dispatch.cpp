/*
 * Routes a light command to its driver, either running it blocking or planning a non-blocking TCP
 * exchange. Both paths go through buildLightRequest, so configuration errors read the same.
 * runLightCommand visits the built variant with Send, while planLightCommand builds exchanges only
 * for modbus_tcp and mqtt.
 */
#include "light/light_dispatch.h"

#include <variant>

#include "core/light/light_request.h"
#include "light/http_relay.h"
#include "light/modbus_tcp.h"
#include "light/mqtt.h"
#include "light/serial_relay.h"
#include "light/tuya.h"

namespace kivora::light {

namespace {

// Sends a built request through its driver's I/O.
struct Send {
  const LightSettings& settings;
  Status operator()(const HttpRelayConfig& r) const { return sendHttpRelayRequest(r, settings); }
  Status operator()(const TuyaConfig& r) const { return runTuya(r, settings); }
  Status operator()(const MqttConfig& r) const { return runMqtt(r, settings); }
  Status operator()(const TcpControllerConfig& r) const { return runTcpController(r, settings); }
  Status operator()(const SerialRelayConfig& r) const { return runSerialRelay(r, settings); }
};

}  // namespace

Status runLightCommand(const std::string& driver, const std::string& configText, bool on,
                       const LightSettings& settings) {
  auto request = buildLightRequest(driver, configText, on, settings.tuyaBaseUrl);
  if (!request) return request.takeError();
  // An empty request means a code with no driver, which succeeds without I/O.
  if (!*request) return okStatus();
  return std::visit(Send{settings}, **request);
}

Result<LightCommandPlan> planLightCommand(const std::string& driver, const std::string& configText, bool on) {
  LightCommandPlan plan;
  const bool tcpController = driver == "modbus_tcp";
  if (!tcpController && driver != "mqtt") {
    // Other drivers stay Blocking; codes that are not drivers get Nothing.
    plan.kind = isLightDriver(driver) ? LightCommandPlan::Kind::Blocking : LightCommandPlan::Kind::Nothing;
    return plan;
  }
  auto request = buildLightRequest(driver, configText, on);
  if (!request) return request.takeError();
  if (const auto* tcp = std::get_if<TcpControllerConfig>(&**request)) {
    plan.exchange = tcpControllerExchange(*tcp);
  } else {
    const auto& mqtt = std::get<MqttConfig>(**request);
    // kind is still the default Blocking and the exchange is left empty.
    if (mqtt.useTls) return plan;  // the TLS channel runs blocking
    auto exchange = mqttExchange(mqtt);
    if (!exchange) return exchange.takeError();
    plan.exchange = std::move(exchange).value();
  }
  // A name may need a resolver that blocks.
  if (isNumericHost(plan.exchange.host)) plan.kind = LightCommandPlan::Kind::Exchange;
  return plan;
}

}  // namespace kivora::light
