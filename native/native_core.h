// The core on the native platform, for the hosts that run it in-process
// (serve, the desktop window): the database file and the persisted records in
// the per-user configuration directory, the system clock and randomness, Asio
// timers on the core's io_context, the light bridge, and the cloud service's
// transports (libcurl HTTP, Beast WebSocket).
#pragma once

#include <memory>
#include <string>

#include "core/api/core_app.h"
#include "core/platform/http_client.h"
#include "core/platform/light_bridge.h"
#include "core/platform/web_socket.h"
#include "core/util/result.h"

namespace boost::asio {
class io_context;
}

namespace kivora::native {

class NativeCore {
 public:
  // Builds the platform and the core (not yet started). `io` is run by the
  // core's thread; every callback of the core runs there.
  static Result<std::unique_ptr<NativeCore>> create(boost::asio::io_context& io);
  // The core goes first, then the network (transfers still running are
  // abandoned, their completions never run), then the light bridge (which lets
  // commands already running finish), then the database (closed here) and the
  // platform.
  ~NativeCore();

  api::CoreApp& app() { return *app_; }
  // The light bridge the core switches table lights through; hosts offering
  // the device commands directly use the same one.
  LightBridge* light() { return light_.get(); }
  const std::string& configDir() const { return configDir_; }

 private:
  struct Platform;
  NativeCore() = default;
  std::string configDir_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<LightBridge> light_;
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<WebSocket> webSocket_;
  std::unique_ptr<api::CoreApp> app_;
};

}  // namespace kivora::native
