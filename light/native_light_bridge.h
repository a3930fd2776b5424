// The core's LightBridge on the native hosts: light commands run on a worker
// pool off the caller's thread, and their completion is handed back to the
// core's thread through the poster given at construction.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/light_bridge.h"
#include "light/light_settings.h"

namespace kivora::light {

class WorkerPool;

class NativeLightBridge final : public LightBridge {
 public:
  // Runs a function on the core's thread (for example by posting it to the
  // core's io_context).
  using CorePoster = std::function<void(std::function<void()>)>;

  explicit NativeLightBridge(CorePoster postToCore, LightSettings settings = LightSettings::fromEnvironment(),
                             size_t maxWorkers = 16);
  // Lets the commands already started finish (each posts its completion), so
  // destroy the bridge while the poster still works.
  ~NativeLightBridge() override;

  bool available() const override { return true; }
  void toggleLight(const std::string& driver, const std::string& config, bool on,
                   std::function<void(Status)> done) override;
  Result<std::vector<std::string>> listSerialPorts() override;

 private:
  CorePoster postToCore_;
  LightSettings settings_;
  std::unique_ptr<WorkerPool> pool_;
};

}  // namespace kivora::light
