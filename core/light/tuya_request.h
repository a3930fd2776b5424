// Tuya cloud devices: the configuration read into the device, the keys, the
// region's base URL and the switch, and the body of the device command.
// light/tuya.h signs and sends the requests.
#pragma once

#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::light {

inline constexpr const char* kTuyaEuropeUrl = "https://openapi.tuyaeu.com";
inline constexpr const char* kTuyaUnitedStatesUrl = "https://openapi.tuyaus.com";
inline constexpr const char* kTuyaChinaUrl = "https://openapi.tuyacn.com";
inline constexpr const char* kTuyaIndiaUrl = "https://openapi.tuyain.com";
inline constexpr const char* kTuyaTokenPath = "/v1.0/token?grant_type=1";

struct TuyaConfig {
  std::string deviceId;
  std::string clientId;
  std::string secret;
  std::string baseUrl;
  std::string switchCode;
  bool on = false;
};

// The configuration; `baseUrlOverride` replaces the region's base URL when not
// empty.
Result<TuyaConfig> readTuyaConfig(const Json& config, bool on, std::string_view baseUrlOverride);

// The region's base URL: "us", "cn", "in", else Europe.
const char* tuyaRegionUrl(const std::string& region);

// {"commands":[{"code":...,"value":true|false}]}
std::string tuyaCommandBody(const std::string& switchCode, bool on);

}  // namespace kivora::light
