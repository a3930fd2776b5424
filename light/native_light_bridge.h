// The core's LightBridge on the native hosts. Given the core's io_context, a
// command whose exchange is plain TCP to an address in digits (Modbus TCP and
// raw ASCII controllers, MQTT without TLS) runs asynchronously on that
// io_context itself: no other thread takes part, so the operator waits for
// the relay's round trip and nothing else. Every other command (HTTP relays,
// Tuya, serial ports, TLS, names to resolve) runs blocking on a worker pool,
// and its completion is handed back to the core's thread through the poster.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/light_bridge.h"
#include "light/light_settings.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kivora::light {

class WorkerPool;

class NativeLightBridge final : public LightBridge {
 public:
  // Runs a function on the core's thread (for example by posting it to the
  // core's io_context).
  using CorePoster = std::function<void(std::function<void()>)>;

  // Every command on the workers.
  explicit NativeLightBridge(CorePoster postToCore, LightSettings settings = LightSettings::fromEnvironment(),
                             size_t maxWorkers = 16);
  // `io` is run by the core's thread: completions are posted to it, and the
  // exchanges that can run asynchronously run on it.
  explicit NativeLightBridge(boost::asio::io_context& io, LightSettings settings = LightSettings::fromEnvironment(),
                             size_t maxWorkers = 16);
  // Lets the commands already started finish (each posts its completion), so
  // destroy the bridge while the poster still works.
  ~NativeLightBridge() override;

  bool available() const override { return true; }
  void toggleLight(const std::string& driver, const std::string& config, bool on,
                   std::function<void(Status)> done) override;
  Result<std::vector<std::string>> listSerialPorts() override;

 private:
  void runOnWorker(const std::string& driver, const std::string& config, bool on, std::function<void(Status)> done);

  CorePoster postToCore_;
  boost::asio::io_context* io_ = nullptr;
  LightSettings settings_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace kivora::light
