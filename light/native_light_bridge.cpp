#include "light/native_light_bridge.h"

#include <exception>
#include <memory>

#include "light/light_dispatch.h"
#include "light/serial_port.h"
#include "light/worker_pool.h"

namespace kivora::light {

NativeLightBridge::NativeLightBridge(CorePoster postToCore, LightSettings settings, size_t maxWorkers)
    : postToCore_(std::move(postToCore)),
      settings_(std::move(settings)),
      pool_(std::make_unique<WorkerPool>(maxWorkers)) {}

NativeLightBridge::~NativeLightBridge() {
  pool_.reset();
}

void NativeLightBridge::toggleLight(const std::string& driver, const std::string& config, bool on,
                                    std::function<void(Status)> done) {
  auto finish = std::make_shared<std::function<void(Status)>>(std::move(done));
  const bool started = pool_->submit([this, driver, config, on, finish]() {
    Status status = okStatus();
    try {
      status = runLightCommand(driver, config, on, settings_);
    } catch (const std::exception& e) {
      status = fail(std::string("light command failed: ") + e.what());
    } catch (...) {
      status = fail("light command failed: unknown error");
    }
    postToCore_([finish, status = std::move(status)]() { (*finish)(status); });
  });
  if (!started) {
    postToCore_([finish]() { (*finish)(fail("light command failed: cannot start a worker thread")); });
  }
}

Result<std::vector<std::string>> NativeLightBridge::listSerialPorts() {
  return listSerialPortNames();
}

}  // namespace kivora::light
