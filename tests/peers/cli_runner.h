// Runs the kivora-billiard CLI built beside the tests (KIVORA_CLI_PATH).
#pragma once

#include <string>
#include <vector>

#include "tests/peers/process.h"

namespace kivora::peers {

inline CommandResult runLightCli(const std::string& driver, const std::string& config, bool on,
                                 const EnvChanges& env = {}) {
  return runCommand({KIVORA_CLI_PATH, "light", "--driver", driver, "--config", config, on ? "--on" : "--off"},
                    env);
}

}  // namespace kivora::peers
