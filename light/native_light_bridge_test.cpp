/*
 * Tests NativeLightBridge built with a poster only, so every command runs on workers and each
 * completion waits in CoreQueue until the test thread drains it. HeldRelay is an HTTP peer that
 * blocks each request until released, which shows commands running in parallel off the caller's
 * thread. Further tests cover errors returned through the poster, destruction with a command in
 * flight, binding of host command arguments, and the CLI.
 */
#include "light/native_light_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "light/light_commands.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/process.h"

namespace kivora::light {
namespace {

using namespace std::chrono_literals;
using peers::HttpAnswer;
using peers::HttpExchange;
using peers::HttpPeer;

// The core's thread as a queue that the test drains.
class CoreQueue {
 public:
  NativeLightBridge::CorePoster poster() {
    // The task is queued under the lock and runUntil is woken; the poster is called from worker
    // threads.
    return [this](std::function<void()> fn) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(fn));
      }
      cv_.notify_all();
    };
  }
  // Runs posted tasks on this thread until `done` holds.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Tasks run one at a time with the lock released, so a task may post again. false means the
      // deadline passed with done unmet and nothing queued.
      if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

// A relay that answers only when the test lets it.
class HeldRelay {
 public:
  HeldRelay()
      : peer_([this](const HttpExchange&) {
          // Each request counts itself as waiting, then blocks the peer's handler until release.
          // The destructor releases, so a test that fails early does not leave handlers blocked.
          std::unique_lock<std::mutex> lock(mutex_);
          ++waiting_;
          changed_.notify_all();
          changed_.wait(lock, [&] { return released_; });
          return HttpAnswer{200, {}, ""};
        }) {}
  ~HeldRelay() { release(); }
  std::string url() const { return peer_.url(); }
  bool waitForWaiting(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
  HttpPeer peer_;
};

TEST(NativeLightBridge, CommandsRunOffTheCallersThreadAndCompleteOnTheCores) {
  CoreQueue core;
  HeldRelay relay;
  NativeLightBridge bridge(core.poster(), LightSettings{});
  EXPECT_TRUE(bridge.available());

  const auto coreThread = std::this_thread::get_id();
  int finished = 0;
  std::vector<std::thread::id> doneThreads;
  const std::string config = R"({"url": ")" + relay.url() + R"("})";
  // Two commands at once: both reach the relay while it holds them.
  for (int i = 0; i < 2; ++i) {
    bridge.toggleLight("http_relay", config, true, [&](Status status) {
      EXPECT_TRUE(status) << status.error();
      doneThreads.push_back(std::this_thread::get_id());
      ++finished;
    });
  }
  // No completion runs before runUntil drains the queue, even after both requests reach the relay.
  EXPECT_EQ(finished, 0);
  // Two requests held at once show that at least two workers run together.
  ASSERT_TRUE(relay.waitForWaiting(2));
  EXPECT_EQ(finished, 0);
  relay.release();
  ASSERT_TRUE(core.runUntil([&] { return finished == 2; }));
  for (auto id : doneThreads) EXPECT_EQ(id, coreThread);
}

TEST(NativeLightBridge, ErrorsAndUnknownDriversComeBackThroughThePoster) {
  CoreQueue core;
  NativeLightBridge bridge(core.poster(), LightSettings{});
  std::optional<Status> mqtt, none, broken;
  // Each outcome arrives as a status: a config without a broker fails, the driver "none" succeeds,
  // and JSON that does not parse fails.
  bridge.toggleLight("mqtt", "{}", true, [&](Status s) { mqtt = s; });
  bridge.toggleLight("none", "{}", false, [&](Status s) { none = s; });
  bridge.toggleLight("http_relay", "{", false, [&](Status s) { broken = s; });
  ASSERT_TRUE(core.runUntil([&] { return mqtt && none && broken; }));
  EXPECT_EQ(mqtt->error(), "MQTT broker host is required");
  EXPECT_TRUE(*none);
  EXPECT_FALSE(*broken);
}

TEST(NativeLightBridge, DestroyingTheBridgeFinishesStartedCommands) {
  CoreQueue core;
  std::optional<Status> result;
  {
    NativeLightBridge bridge(core.poster(), LightSettings{});
    bridge.toggleLight("tuya", "{}", true, [&](Status s) { result = s; });
  }
  // The bridge is already destroyed here, yet its destructor let the Tuya command finish and post,
  // so the result still arrives within a second.
  ASSERT_TRUE(core.runUntil([&] { return result.has_value(); }, 1s));
  EXPECT_EQ(result->error(), "Tuya requires Device ID, Access Key, and Secret Key");
}

TEST(LightHostCommands, ArgumentsAreBoundByNameAndType) {
  CoreQueue core;
  NativeLightBridge bridge(core.poster(), LightSettings{});
  auto call = [&](const std::string& command, const Json& args) {
    std::optional<Result<Json>> answer;
    callLightHostCommand(bridge, command, args, [&](Result<Json> r) { answer = std::move(r); });
    EXPECT_TRUE(core.runUntil([&] { return answer.has_value(); }));
    return *answer;
  };
  struct Bad {
    Json args;
    const char* error;
  };
  // Arguments are checked in the order driver, config, on, and the first failing key is named.
  // config must be a JSON string, not an object, and on must be a boolean, not "true".
  const Bad bad[] = {
      {Json::object(),
       "invalid args `driver` for command `billiard_toggle_light`: missing required key driver"},
      {{{"driver", "none"}, {"on", true}},
       "invalid args `config` for command `billiard_toggle_light`: missing required key config"},
      {{{"driver", "none"}, {"config", "{}"}, {"on", "true"}},
       "invalid args `on` for command `billiard_toggle_light`: invalid type: a string, expected a boolean"},
      {{{"driver", "none"}, {"config", Json{{"password", "x"}}}, {"on", true}},
       "invalid args `config` for command `billiard_toggle_light`: invalid type: an object, expected a "
       "string"},
      {{{"driver", 3}, {"config", "{}"}, {"on", true}},
       "invalid args `driver` for command `billiard_toggle_light`: invalid type: a number, expected a "
       "string"},
      {Json::array(),
       "invalid args `driver` for command `billiard_toggle_light`: command arguments must be an object of "
       "named "
       "arguments"},
  };
  for (const auto& b : bad) {
    auto answer = call(kToggleLightCommand, b.args);
    ASSERT_FALSE(answer.ok()) << b.args.dump();
    EXPECT_EQ(answer.error(), b.error);
  }

  // An unknown key is ignored and a successful toggle answers null; a driver failure comes back as
  // the answer's error.
  auto ok = call(kToggleLightCommand, {{"driver", "none"}, {"config", "{}"}, {"on", true}, {"extra", 1}});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value().is_null());
  auto failed = call(kToggleLightCommand, {{"driver", "modbus_tcp"}, {"config", "{}"}, {"on", false}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Controller IP / host is required");

  auto ports = call(kListSerialPortsCommand, Json::object());
  ASSERT_TRUE(ports.ok());
  ASSERT_TRUE(ports.value().is_array());
  auto listed = bridge.listSerialPorts();
  ASSERT_TRUE(listed);
  // The host command and the direct call list the same number of ports.
  EXPECT_EQ(ports.value().size(), listed->size());

  EXPECT_FALSE(call("billiard_reboot", Json::object()).ok());
  EXPECT_TRUE(isLightHostCommand(kToggleLightCommand));
  EXPECT_FALSE(isLightHostCommand("billiard_reboot"));
}

// The interface side: with the native bridge the light command reaches the
// drivers; strict or not makes no difference inside the host.
TEST(LightHostCommands, SendLightCommandUsesTheNativeBridge) {
  CoreQueue core;
  NativeLightBridge bridge(core.poster(), LightSettings{});
  std::optional<Status> nullConfig;
  // A missing config gives the same error as the empty object "{}" above.
  sendLightCommand(&bridge, std::string("mqtt"), std::nullopt, true, {true},
                   [&](Status s) { nullConfig = s; });
  ASSERT_TRUE(core.runUntil([&] { return nullConfig.has_value(); }));
  EXPECT_EQ(nullConfig->error(), "MQTT broker host is required");
  EXPECT_EQ(kivora::listSerialPorts(&bridge).size(), bridge.listSerialPorts()->size());
}

TEST(LightCli, UsageErrorsAndStandardInput) {
  // Exit code 2 marks usage errors: neither --on nor --off, or both. "--config -" reads the config
  // from standard input, and a driver error exits with 1 and its message on stderr.
  auto noState = peers::runCommand({KIVORA_CLI_PATH, "light", "--driver", "none"});
  EXPECT_EQ(noState.exitCode, 2);
  EXPECT_NE(noState.err.find("usage: kivora-billiard light"), std::string::npos);
  EXPECT_EQ(peers::runCommand({KIVORA_CLI_PATH, "light", "--on", "--off", "--driver", "none"}).exitCode, 2);
  auto none = peers::runCommand({KIVORA_CLI_PATH, "light", "--driver=none", "--off"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "ok\n");
  auto fromStdin = peers::runCommand({KIVORA_CLI_PATH, "light", "--driver", "mqtt", "--config", "-", "--on"},
                                     {}, R"({"broker": "b"})");
  EXPECT_EQ(fromStdin.exitCode, 1);
  EXPECT_EQ(fromStdin.err, "MQTT topic is required\n");
}

}  // namespace
}  // namespace kivora::light
