// The host's two device commands as JSON requests, for the hosts' command
// bridges: billiard_toggle_light {driver, config, on} answers null or one line
// of error text; billiard_list_serial_ports {} answers the port names.
#pragma once

#include <functional>
#include <string>

#include "core/platform/light_bridge.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::light {

inline constexpr const char* kToggleLightCommand = "billiard_toggle_light";
inline constexpr const char* kListSerialPortsCommand = "billiard_list_serial_ports";

// True for the two command names.
bool isLightHostCommand(const std::string& command);

// Runs one command. Arguments are matched by name; a missing argument or one
// of the wrong JSON type fails before the command runs, with a text naming
// the command and the argument. `done` runs on the core's thread: through
// the bridge for a light command, before this returns otherwise.
void callLightHostCommand(LightBridge& bridge, const std::string& command, const Json& args,
                          std::function<void(Result<Json>)> done);

}  // namespace kivora::light
