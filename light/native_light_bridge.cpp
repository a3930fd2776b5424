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

NativeLightBridge::~NativeLightBridge() { pool_.reset(); }

namespace {
// One command as its worker sees it, allocated once.
struct Command {
  std::string driver;
  std::string config;
  bool on;
  std::function<void(Status)> done;
  Status status = okStatus();
};
}  // namespace

void NativeLightBridge::toggleLight(const std::string& driver, const std::string& config, bool on,
                                    std::function<void(Status)> done) {
  auto command = std::make_shared<Command>(Command{driver, config, on, std::move(done)});
  // The completion is posted by the worker once it is ready for the next
  // command, so a command sent in response goes to this same worker.
  const bool started = pool_->submit([this, command]() -> WorkerPool::FollowUp {
    try {
      command->status = runLightCommand(command->driver, command->config, command->on, settings_);
    } catch (const std::exception& e) {
      command->status = fail(std::string("light command failed: ") + e.what());
    } catch (...) {
      command->status = fail("light command failed: unknown error");
    }
    return
        [this, command] { postToCore_([command = std::move(command)] { command->done(std::move(command->status)); }); };
  });
  if (!started) {
    postToCore_([command] { command->done(fail("light command failed: cannot start a worker thread")); });
  }
}

Result<std::vector<std::string>> NativeLightBridge::listSerialPorts() { return listSerialPortNames(); }

}  // namespace kivora::light
