#pragma once

#include <string>
#include <vector>

namespace kivora::cli {

// kivora-billiard db path | db migrate
int dbCommand(const std::vector<std::string>& args);

}  // namespace kivora::cli
