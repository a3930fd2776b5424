/*
 * Runs light commands for the core. Each command is planned once, then answered at once, run as an
 * asynchronous TCP exchange on the core's io_context, or run blocking on a worker pool. Plan
 * errors, empty plans and worker results reach the caller's callback through postToCore_; the
 * exchange path hands the callback to startTcpExchange.
 */
#include "light/native_light_bridge.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

NativeLightBridge::NativeLightBridge(boost::asio::io_context& io, LightSettings settings, size_t maxWorkers)
    : NativeLightBridge([&io](std::function<void()> fn) { boost::asio::post(io, std::move(fn)); }, std::move(settings),
                        maxWorkers) {
  // io_ is set only here, after delegating; with the poster-only constructor it stays null and
  // every command goes to the workers.
  io_ = &io;
}

// Resetting the pool in the body ends it while postToCore_ and settings_ are still alive, since
// the workers' tasks reach both through this.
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
  if (io_ == nullptr) return runOnWorker(driver, config, on, std::move(done));
  auto plan = planLightCommand(driver, config, on);
  if (!plan) {
    // A plan error is posted rather than passed to done directly, so done runs from the core's
    // queue like every other completion.
    postToCore_([done = std::move(done), error = plan.takeError()]() mutable { done(std::move(error)); });
    return;
  }
  switch (plan->kind) {
    case LightCommandPlan::Kind::Nothing: postToCore_([done = std::move(done)] { done(okStatus()); }); return;
    case LightCommandPlan::Kind::Exchange:
      startTcpExchange(*io_, std::move(plan->exchange), settings_, std::move(done));
      return;
    case LightCommandPlan::Kind::Blocking: return runOnWorker(driver, config, on, std::move(done));
  }
}

void NativeLightBridge::runOnWorker(const std::string& driver, const std::string& config, bool on,
                                    std::function<void(Status)> done) {
  // Shared by the worker task and the completion it posts. The worker fills status before the
  // follow-up reads it.
  auto command = std::make_shared<Command>(Command{driver, config, on, std::move(done)});
  // The completion is posted by the worker once it is ready for the next
  // command, so a command sent in response goes to this same worker.
  const bool started = pool_->submit([this, command]() -> WorkerPool::FollowUp {
    // Exceptions become a failed status, so done is still called when a driver throws.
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
  // If no worker can be started, the command fails through the poster like any other failure.
  if (!started) {
    postToCore_([command] { command->done(fail("light command failed: cannot start a worker thread")); });
  }
}

Result<std::vector<std::string>> NativeLightBridge::listSerialPorts() { return listSerialPortNames(); }

}  // namespace kivora::light
