// HTTP relay boards: the plain pin-and-state URL ("generic"), Shelly, Tasmota,
// or any device described by a URL template ("custom"). The configuration is
// read into the one request a command sends; light/http_relay.h sends it.
#pragma once

#include <optional>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"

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

}  // namespace kivora::light
