// One MQTT 3.1.1 publish per command: CONNECT, CONNACK check, PUBLISH at
// QoS 0, DISCONNECT, close; plain or over TLS. The configuration and the
// packets come from core/light/mqtt_request.h.
#pragma once

#include <string>

#include "core/light/mqtt_request.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "light/light_settings.h"
#include "light/tcp_exchange.h"

namespace kivora::light {

// Whether `host` can name a TLS server: an IP address or a DNS name.
bool validTlsServerName(const std::string& host);

// The exchange of one command: CONNECT, CONNACK, PUBLISH, DISCONNECT (the
// packets built before any connection). Over TLS it runs only blocking.
Result<TcpExchange> mqttExchange(const MqttConfig& config);
// Runs it blocking, plain or over TLS.
Status runMqtt(const MqttConfig& config, const LightSettings& settings);

Status switchMqtt(const Json& config, bool on, const LightSettings& settings);

}  // namespace kivora::light
