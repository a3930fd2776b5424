/*
 * Reads a Tuya cloud configuration into the device, the keys, the switch code and the base URL,
 * and builds the JSON body of the switch command.
 */
#include "core/light/tuya_request.h"

#include <cctype>

#include "core/light/light_config.h"

namespace kivora::light {

// Compares exactly, so callers pass the region already trimmed and lowercased. Any other value,
// including empty, selects Europe.
const char* tuyaRegionUrl(const std::string& region) {
  if (region == "us") return kTuyaUnitedStatesUrl;
  if (region == "cn") return kTuyaChinaUrl;
  if (region == "in") return kTuyaIndiaUrl;
  return kTuyaEuropeUrl;
}

Result<TuyaConfig> readTuyaConfig(const Json& config, bool on, std::string_view baseUrlOverride) {
  TuyaConfig tuya;
  tuya.on = on;
  tuya.deviceId = readText(config, "device_id");
  tuya.clientId = readText(config, "access_key");
  tuya.secret = readText(config, "secret_key");
  if (tuya.deviceId.empty() || tuya.clientId.empty() || tuya.secret.empty())
    return fail("Tuya requires Device ID, Access Key, and Secret Key");
  tuya.switchCode = readText(config, "switch_code");
  if (tuya.switchCode.empty()) tuya.switchCode = "switch_1";
  // Read untrimmed, then trimmed and lowercased, so " US " selects the United States URL.
  std::string region = trimWhitespace(readRaw(config, "region").value_or(""));
  for (auto& c : region) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  tuya.baseUrl = baseUrlOverride.empty() ? tuyaRegionUrl(region) : stripTrailingSlashes(baseUrlOverride);
  return tuya;
}

std::string tuyaCommandBody(const std::string& switchCode, bool on) {
  Json body;
  // A switch code of "switch_1" with on gives {"commands":[{"code":"switch_1","value":true}]}.
  body["commands"] = Json::array({Json{{"code", switchCode}, {"value", on}}});
  return body.dump();
}

}  // namespace kivora::light
