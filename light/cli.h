// Technician commands of the CLI: switch one light, list serial ports.
#pragma once

#include <string>
#include <vector>

namespace kivora::light {

// kivora-billiard light --driver CODE --config JSON (--on|--off)
int lightCommand(const std::vector<std::string>& args);
// kivora-billiard ports
int portsCommand(const std::vector<std::string>& args);

}  // namespace kivora::light
