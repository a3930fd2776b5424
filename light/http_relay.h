// HTTP relay boards: the plain pin-and-state URL ("generic"), Shelly, Tasmota,
// or any device described by a URL template ("custom").
#pragma once

#include <optional>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"
#include "light/light_settings.h"

namespace kivora::light {

inline constexpr const char* kRelayUrlError = "Relay URL must start with http:// or https://";

struct HttpRelayConfig {
  std::string method;  // GET, POST or PUT
  std::string url;
  std::optional<std::string> authHeader;
  std::optional<std::string> body;
};

// Builds the one request of a command from the configuration.
Result<HttpRelayConfig> readHttpRelayConfig(const Json& config, bool on);

// Sends it and answers success for a 2xx status, "HTTP {code} {reason}" else.
Status sendHttpRelayRequest(const HttpRelayConfig& relay, const LightSettings& settings);

Status switchHttpRelay(const Json& config, bool on, const LightSettings& settings);

}  // namespace kivora::light
