// The host's two device commands as the core sees them. Native hosts run the
// light drivers; the browser build has no light control (available() false).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace kivora {

class LightBridge {
 public:
  virtual ~LightBridge() = default;
  // True inside a host that can switch relays (the desktop program, serve).
  virtual bool available() const = 0;
  // billiard_toggle_light: driver code, LightConfig JSON text, wanted state.
  // `done` runs on the core's thread.
  virtual void toggleLight(const std::string& driver, const std::string& config, bool on,
                           std::function<void(Status)> done) = 0;
  // billiard_list_serial_ports
  virtual Result<std::vector<std::string>> listSerialPorts() = 0;
};

// What kind of fault stopped a switch, carried as the failure's code
// (Result::code()); the text stays the technical detail for the log. A
// failure without one of these (a configuration that cannot be read, a
// fault inside the program) has its own or no code.
namespace light_fault {
inline constexpr const char* kRefused = "light.refused";              // nothing accepts connections at the address
inline constexpr const char* kTimeout = "light.timeout";              // no connection or no answer in time
inline constexpr const char* kUnreachable = "light.unreachable";      // unknown host name, no route, port missing
inline constexpr const char* kHttpStatus = "light.httpStatus";        // the board answered with an HTTP error
inline constexpr const char* kDeviceRefused = "light.deviceRefused";  // the device or its cloud said no
}  // namespace light_fault

inline constexpr const char* kLightDesktopOnly =
    "Hardware light control is only available in the desktop app.";

struct LightCommandOptions {
  bool strict = false;
};

// The interface side of the light command: succeeds without effect for a null
// or empty driver; outside a light-capable host fails (strict) or skips.
void sendLightCommand(LightBridge* bridge, const std::optional<std::string>& driver,
                      const std::optional<std::string>& config, bool on, LightCommandOptions options,
                      std::function<void(Status)> done);

// Outside a light-capable host, or on any failure: an empty list.
std::vector<std::string> listSerialPorts(LightBridge* bridge);

}  // namespace kivora
