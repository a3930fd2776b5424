/*
 * Decides whether a light command or a port listing reaches the host bridge at all;
 * sendLightCommand either answers done itself or hands done on to toggleLight, and a failed port
 * listing becomes an empty list.
 */
#include "core/platform/light_bridge.h"

namespace kivora {

void sendLightCommand(LightBridge* bridge, const std::optional<std::string>& driver,
                      const std::optional<std::string>& config, bool on, LightCommandOptions options,
                      std::function<void(Status)> done) {
  if (!driver || driver->empty()) return done(okStatus());
  if (bridge == nullptr || !bridge->available()) {
    if (options.strict) return done(fail(kLightDesktopOnly));
    return done(okStatus());
  }
  // A missing configuration reaches the driver as the empty JSON object text.
  bridge->toggleLight(*driver, config ? *config : std::string("{}"), on, std::move(done));
}

std::vector<std::string> listSerialPorts(LightBridge* bridge) {
  if (bridge == nullptr || !bridge->available()) return {};
  auto ports = bridge->listSerialPorts();
  if (!ports) return {};
  return std::move(ports).value();
}

}  // namespace kivora
