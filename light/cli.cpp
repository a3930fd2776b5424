#include "light/cli.h"

#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "light/light_settings.h"
#include "light/native_light_bridge.h"
#include "light/serial_port.h"

namespace kivora::light {

namespace {

int usage(const char* problem) {
  std::fprintf(stderr,
               "%s\n"
               "usage: kivora-billiard light --driver CODE --config JSON (--on|--off)\n"
               "       (--config - reads the configuration from standard input)\n",
               problem);
  return 2;
}

// "--name value" or "--name=value".
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::optional<std::string>& out) {
  const std::string& arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) return false;
    out = args[++i];
    return true;
  }
  if (arg.rfind(name + "=", 0) == 0) {
    out = arg.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int lightCommand(const std::vector<std::string>& args) {
  std::optional<std::string> driver;
  std::optional<std::string> config;
  std::optional<bool> on;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--on" || arg == "--off") {
      if (on) return usage("give one of --on and --off");
      on = arg == "--on";
    } else if (arg.rfind("--driver", 0) == 0) {
      if (!takeValue(args, i, "--driver", driver)) return usage("--driver needs a driver code");
    } else if (arg.rfind("--config", 0) == 0) {
      if (!takeValue(args, i, "--config", config)) return usage("--config needs a JSON text");
    } else {
      return usage(("unknown argument: " + arg).c_str());
    }
  }
  if (!driver) return usage("--driver is required");
  if (!on) return usage("give one of --on and --off");
  if (!config) config = "{}";
  if (*config == "-") config = std::string(std::istreambuf_iterator<char>(std::cin), {});

  std::promise<Status> result;
  {
    // The CLI has no core thread: the completion just hands the result over.
    NativeLightBridge bridge([](std::function<void()> fn) { fn(); }, LightSettings::fromEnvironment(), 1);
    bridge.toggleLight(*driver, *config, *on,
                       [&result](Status status) { result.set_value(std::move(status)); });
  }
  Status status = result.get_future().get();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().c_str());
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

int portsCommand(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: kivora-billiard ports\n");
    return 2;
  }
  auto ports = listSerialPortNames();
  if (!ports) {
    std::fprintf(stderr, "%s\n", ports.error().c_str());
    return 1;
  }
  for (const auto& name : *ports) std::printf("%s\n", name.c_str());
  return 0;
}

}  // namespace kivora::light
