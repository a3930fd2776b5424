// HTTP relay boards: sends the request core/light/http_relay_request.h builds.
#pragma once

#include "core/light/http_relay_request.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "light/light_settings.h"

namespace kivora::light {

// Sends it and answers success for a 2xx status, "HTTP {code} {reason}" else.
Status sendHttpRelayRequest(const HttpRelayConfig& relay, const LightSettings& settings);

Status switchHttpRelay(const Json& config, bool on, const LightSettings& settings);

}  // namespace kivora::light
