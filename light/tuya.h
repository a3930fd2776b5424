// Tuya cloud devices through the cloud's OpenAPI: a fresh access token, then
// one device command, both requests signed with HMAC-SHA256. The
// configuration and the command's body come from core/light/tuya_request.h.
#pragma once

#include <string>

#include "core/light/tuya_request.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "light/light_settings.h"

namespace kivora::light {

// The configuration with the base URL from the settings (a test fixture's
// when set, else the region's).
Result<TuyaConfig> readTuyaConfig(const Json& config, bool on, const LightSettings& settings);

// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(const std::string& data);
// Upper-case hex HMAC-SHA256 of `message` keyed with `secret`.
std::string hmacSha256Hex(const std::string& secret, const std::string& message);
// method LF content-hash LF LF path
std::string tuyaStringToSign(const std::string& method, const std::string& body, const std::string& path);
// The signature; `accessToken` is empty for the token request.
std::string tuyaSign(const TuyaConfig& config, const std::string& accessToken, const std::string& timestamp,
                     const std::string& method, const std::string& body, const std::string& path);
// The cloud's answer to the token request: the access token, or the
// answer's own message when it reports no success.
Result<std::string> readTuyaTokenAnswer(const std::string& body);
// The cloud's answer to the device command.
Status readTuyaCommandAnswer(const std::string& body);

Status runTuya(const TuyaConfig& config, const LightSettings& settings);

Status switchTuya(const Json& config, bool on, const LightSettings& settings);

}  // namespace kivora::light
