#include "light/http_relay.h"

#include "core/platform/light_bridge.h"
#include "light/http_client.h"
#include "light/light_config.h"

namespace kivora::light {

Status sendHttpRelayRequest(const HttpRelayConfig& relay, const LightSettings& settings) {
  HttpRequest request;
  request.method = relay.method;
  request.url = relay.url;
  request.timeoutMillis = settings.networkTimeoutMillis;
  request.maxRedirects = 10;
  if (relay.authHeader) request.headers.emplace_back("Authorization", *relay.authHeader);
  if (relay.body) {
    const std::string trimmed = trimWhitespace(*relay.body);
    if (!trimmed.empty() && (trimmed[0] == '{' || trimmed[0] == '['))
      request.headers.emplace_back("Content-Type", "application/json");
    request.body = relay.body;
  }
  auto response = sendHttpRequest(request);
  if (!response) return response.takeError();
  if (response->status >= 200 && response->status <= 299) return okStatus();
  return fail(light_fault::kHttpStatus, "HTTP " + statusText(response->status));
}

Status switchHttpRelay(const Json& config, bool on, const LightSettings& settings) {
  auto relay = readHttpRelayConfig(config, on);
  if (!relay) return relay.takeError();
  return sendHttpRelayRequest(*relay, settings);
}

}  // namespace kivora::light
