#include "light/cli.h"

#include <cstdio>

namespace kivora::light {

int lightCommand(const std::vector<std::string>&) {
  std::fprintf(stderr, "light control is not part of this build yet\n");
  return 1;
}

int portsCommand(const std::vector<std::string>&) {
  std::fprintf(stderr, "serial port listing is not part of this build yet\n");
  return 1;
}

}  // namespace kivora::light
