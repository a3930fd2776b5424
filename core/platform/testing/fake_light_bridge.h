// Test-only: a light bridge that records every command and answers with the
// next queued outcome (success when none is queued): at once on the caller's
// thread, or, with `hold`, only when the test releases it, the way a relay
// that takes its time answers.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/light_bridge.h"

namespace kivora::testing {

class FakeLightBridge : public LightBridge {
 public:
  struct Command {
    std::string driver;
    std::string config;
    bool on;
  };

  bool available() const override { return true; }
  void toggleLight(const std::string& driver, const std::string& config, bool on,
                   std::function<void(Status)> done) override {
    commands.push_back({driver, config, on});
    Status outcome;
    if (!outcomes.empty()) {
      outcome = outcomes.front();
      outcomes.pop_front();
    }
    if (hold)
      held.emplace_back(std::move(done), outcome);
    else
      done(outcome);
  }
  Result<std::vector<std::string>> listSerialPorts() override { return ports; }

  // Answers every held command with its outcome, in order.
  void release() {
    auto all = std::move(held);
    held.clear();
    for (auto& [done, outcome] : all) done(outcome);
  }

  std::vector<Command> commands;
  std::deque<Status> outcomes;
  bool hold = false;
  // The held commands' completions with the outcome each would get.
  std::vector<std::pair<std::function<void(Status)>, Status>> held;
  std::vector<std::string> ports;
};

}  // namespace kivora::testing
