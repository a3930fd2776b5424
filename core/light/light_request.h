// What switching a table's light sends, built from the driver's code and the
// table's configuration text: the one place every driver's request is made.
// light/ sends it (light/light_dispatch.h); the table-settings form shows the
// same request as its preview (describeLightRequest), so the preview is what
// a switch sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/light/http_relay_request.h"
#include "core/light/mqtt_request.h"
#include "core/light/serial_relay_request.h"
#include "core/light/tcp_controller_request.h"
#include "core/light/tuya_request.h"
#include "core/util/result.h"

namespace kivora::light {

// The drivers a table's light may use, in the form's order. Any other code
// (also "" and "none") switches nothing.
inline constexpr const char* kLightDrivers[] = {"http_relay", "tuya", "mqtt", "modbus_tcp", "serial_relay"};
bool isLightDriver(std::string_view code);

using LightRequest = std::variant<HttpRelayConfig, TuyaConfig, MqttConfig, TcpControllerConfig, SerialRelayConfig>;

// Parses the configuration text (parseLightConfig) and reads it with the
// driver's rules; none for a code without a driver. The errors are the ones
// a switch reports: a broken text first, then the driver's own.
// `tuyaBaseUrl` replaces the Tuya region's base URL when not empty.
Result<std::optional<LightRequest>> buildLightRequest(std::string_view driver, std::string_view configText, bool on,
                                                      std::string_view tuyaBaseUrl = {});

// True when the driver reads an answer that shows the device took the
// command (an HTTP status, a Modbus answer or echo, the cloud's result);
// false when it can only send (an LCUS frame or an ASCII line, an MQTT
// publish the broker does not acknowledge, a Modbus broadcast).
bool confirmsSwitch(const LightRequest& request);

// One line for the operator naming what the request sends: the HTTP method
// (when not GET) and URL; the broker, topic and payload; the controller with
// the coil write or the line (CR and LF written \r and \n); the port, speed
// and frame. None for Tuya, whose command goes through the cloud's signed API.
std::optional<std::string> describeLightRequest(const LightRequest& request);

}  // namespace kivora::light
