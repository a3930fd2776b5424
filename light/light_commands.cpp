/*
 * Turns a named host command and its JSON arguments into a LightBridge call, answering through the
 * done callback. The toggle command binds three named arguments in order (driver, config, on) and
 * stops at the first one that is missing or of the wrong type. It then hands them to the bridge's
 * asynchronous toggleLight. The serial-port listing is answered synchronously, and any other name
 * fails with a not-found message.
 */
#include "light/light_commands.h"

namespace kivora::light {

namespace {

// Maps each non-number JSON type to the phrase used in binding errors; every number kind falls to
// the default.
const char* jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::binary:
      return "binary data";
    default:
      return "a number";
  }
}

// The argument's value, or the binding error; values are never echoed (a
// configuration holds secrets).
const Json* bindArgument(const std::string& command, const Json& args, const char* name, Json::value_t type,
                         const char* expected, std::string& error) {
  if (!args.is_object()) {
    error = "invalid args `" + std::string(name) + "` for command `" + command +
            "`: command arguments must be an object of named arguments";
    return nullptr;
  }
  auto it = args.find(name);
  if (it == args.end()) {
    error = "invalid args `" + std::string(name) + "` for command `" + command + "`: missing required key " +
            name;
    return nullptr;
  }
  // Types must match exactly: {"on": 1} fails with "invalid type: a number, expected a boolean".
  if (it->type() != type) {
    error = "invalid args `" + std::string(name) + "` for command `" + command +
            "`: invalid type: " + jsonTypeName(*it) + ", expected " + expected;
    return nullptr;
  }
  return &*it;
}

}  // namespace

bool isLightHostCommand(const std::string& command) {
  return command == kToggleLightCommand || command == kListSerialPortsCommand;
}

void callLightHostCommand(LightBridge& bridge, const std::string& command, const Json& args,
                          std::function<void(Result<Json>)> done) {
  if (command == kToggleLightCommand) {
    std::string error;
    // Each binding runs only if the previous one succeeded, so error holds the first failure and
    // on is null whenever any argument failed.
    const Json* driver = bindArgument(command, args, "driver", Json::value_t::string, "a string", error);
    const Json* config =
        driver ? bindArgument(command, args, "config", Json::value_t::string, "a string", error) : nullptr;
    const Json* on =
        config ? bindArgument(command, args, "on", Json::value_t::boolean, "a boolean", error) : nullptr;
    if (!on) return done(fail(error));
    // done is moved into the bridge's callback, where a successful status answers JSON null.
    bridge.toggleLight(driver->get<std::string>(), config->get<std::string>(), on->get<bool>(),
                       [done = std::move(done)](Status status) {
                         if (!status) return done(status.takeError());
                         done(Json(nullptr));
                       });
    return;
  }
  if (command == kListSerialPortsCommand) {
    auto ports = bridge.listSerialPorts();
    if (!ports) return done(ports.takeError());
    Json names = Json::array();
    for (const auto& name : *ports) names.push_back(name);
    return done(std::move(names));
  }
  done(fail("command " + command + " not found"));
}

}  // namespace kivora::light
