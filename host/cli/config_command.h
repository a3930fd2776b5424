#pragma once

#include <string>
#include <vector>

#include "core/util/result.h"

namespace kivora::cli {

// The persisted record that overrides the cloud service's base address.
inline constexpr const char* kServerKey = "kivora-billiard-server";

// kivora-billiard config server [URL | --clear]
int configCommand(const std::vector<std::string>& args);

// The address as it will be stored (trailing slashes dropped, since the
// service's paths are appended to it), or why it is refused, in one line.
// Plain http is accepted only for this machine: anything else would carry the
// account's tokens unencrypted.
Result<std::string> checkServerAddress(const std::string& url);

}  // namespace kivora::cli
