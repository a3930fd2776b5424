/*
 * Turns a relay configuration and the wanted on or off state into one HTTP request. The preset
 * picks the URL form, and any name other than custom, shelly or tasmota gets the generic
 * pin-and-state query. Only custom builds its URL from a template and may set the method, an
 * authorization header and a body; the other presets send GET with neither.
 */
#include "core/light/http_relay_request.h"

#include "core/light/light_config.h"

namespace kivora::light {

namespace {

// Only the scheme prefix is checked, and case-sensitively.
bool acceptableUrl(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

std::string upperAscii(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

Result<HttpRelayConfig> readHttpRelayConfig(const Json& config, bool on) {
  const std::string preset = readRaw(config, "preset").value_or("generic");
  const std::string url = readText(config, "url");
  const std::string stripped = stripTrailingSlashes(url);

  HttpRelayConfig relay;
  relay.method = "GET";
  if (preset == "custom") {
    std::string templ = readText(config, "template");
    // An empty template falls back to the url field with its slashes intact, so a custom device
    // can be described by url alone.
    if (templ.empty()) templ = url;
    if (!acceptableUrl(templ)) return fail(kRelayUrlError);
    const uint64_t pin = readCount(config, "pin", 1);
    relay.url = renderTemplate(templ, pin, on);
    const std::string method = upperAscii(readText(config, "method"));
    // Any other method, including an empty one, leaves GET in place.
    if (method == "GET" || method == "POST" || method == "PUT") relay.method = method;
    std::string auth = readText(config, "auth_header");
    if (!auth.empty()) relay.authHeader = std::move(auth);
    const std::string body = readText(config, "body");
    if (!body.empty()) relay.body = renderTemplate(body, pin, on);
    return relay;
  }

  if (!acceptableUrl(stripped)) return fail(kRelayUrlError);
  if (preset == "shelly") {
    const uint64_t pin = readCount(config, "pin", 0);
    relay.url = stripped + "/relay/" + std::to_string(pin) + "?turn=" + (on ? "on" : "off");
  } else if (preset == "tasmota") {
    const uint64_t pin = readCount(config, "pin", 1);
    // %20 encodes the space between command and argument, so pin 2 off gives
    // /cm?cmnd=Power2%20Off.
    relay.url = stripped + "/cm?cmnd=Power" + std::to_string(pin) + "%20" + (on ? "On" : "Off");
  } else {
    const uint64_t pin = readCount(config, "pin", 1);
    relay.url = stripped + "/?pin=" + std::to_string(pin) + "&state=" + (on ? "1" : "0");
  }
  return relay;
}

}  // namespace kivora::light
