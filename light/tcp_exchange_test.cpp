/*
 * Checks that a light command ends with the same status and the same error text whether it runs
 * blocking through runLightCommand or asynchronously through NativeLightBridge on an io_context
 * that plays the core's thread. Scripted peers answer after a set number of bytes, a port with no
 * listener gives a refusal, and real Modbus and broker peers confirm that switching takes effect.
 * CoreLoop runs the io_context on the test's own thread, so a completion that comes on that thread
 * after toggleLight returned shows the bridge kept the command there. Two further tests check that
 * a silent controller holds neither the loop nor other commands, and that limits sharing one loop
 * end in the order of their deadlines.
 */
#include "light/tcp_exchange.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "light/light_dispatch.h"
#include "light/native_light_bridge.h"
#include "tests/peers/modbus_peer.h"
#include "tests/peers/mosquitto_peer.h"
#include "tests/peers/tcp_peer.h"

namespace kivora::light {
namespace {

using namespace std::chrono_literals;
using peers::ScriptedTcpPeer;

// The cast keeps the bit pattern of values above 127, so 0xFF becomes the single byte 0xFF in the
// string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The core's thread: an io_context run here, as the programs run theirs.
struct CoreLoop {
  boost::asio::io_context io;
  // Recorded when the loop is built; runUntil is called on the same thread, so each handler it
  // runs sees this id.
  std::thread::id thread = std::this_thread::get_id();

  // Runs the loop until `done` holds (at most ten seconds).
  template <class Pred>
  bool runUntil(Pred done) {
    // The cap turns a hang into a false result the caller can assert on, instead of a test that
    // never ends.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(100ms);
      // An io_context with no work stops, and a stopped one returns at once from every later run
      // until restarted; restarting keeps the loop waiting for work that is posted later.
      if (io.stopped()) io.restart();
    }
    return true;
  }
};

// One command through the bridge as the programs build it; the status, and
// whether `done` came on the loop's own thread.
Status throughBridge(const std::string& driver, const std::string& config, bool on, const LightSettings& settings) {
  CoreLoop loop;
  NativeLightBridge bridge(loop.io, settings);
  std::optional<Status> result;
  bool onLoopThread = false;
  bool returned = false;
  // `returned` turns true only after toggleLight comes back, so a completion called from inside
  // toggleLight leaves onLoopThread false and the expectation below fails.
  bridge.toggleLight(driver, config, on, [&](Status s) {
    onLoopThread = std::this_thread::get_id() == loop.thread && returned;
    result = std::move(s);
  });
  returned = true;
  // No completion within ten seconds becomes the failure "no completion", which then differs from
  // every expected text.
  if (!loop.runUntil([&] { return result.has_value(); })) return fail("no completion");
  EXPECT_TRUE(onLoopThread) << "completion outside the loop, or before toggleLight returned";
  return std::move(*result);
}

std::string modbusConfig(uint16_t port, const std::string& extra = "") {
  return R"({"host": "127.0.0.1", "port": )" + std::to_string(port) + extra + "}";
}

// Both runs of the same command end alike: the blocking driver (the command
// line, the workers) and the asynchronous exchange on the core's loop.
TEST(TcpExchange, BlockingAndAsynchronousRunsAgreeOnEveryOutcome) {
  LightSettings settings;
  // A short limit keeps the silent and broker-silent cases quick; both runs use the same limit, so
  // their time-out texts match.
  settings.networkTimeoutMillis = 300;
  // The peer in the echo case answers with exactly these twelve bytes, and the driver accepts
  // them.
  const std::string request = bytes({0, 1, 0, 0, 0, 6, 1, 5, 0, 0, 0xFF, 0});
  struct Case {
    const char* name;
    std::optional<ScriptedTcpPeer::Script> peer;  // none: a closed port
    const char* driver;
    std::string extra;  // configuration members after host and port
    std::string error;  // empty: success; a trailing '*' compares the prefix only
  };
  const std::string mqttTopic = R"(, "topic": "t")";
  // Nine of the twelve bytes followed by nothing still succeed, while five bytes fail as a short
  // answer; the two raw ASCII cases get a peer that never answers, and the template case still
  // succeeds.
  const Case cases[] = {
      {"echo", ScriptedTcpPeer::Script{ScriptedTcpPeer::afterBytes(12), request, true}, "modbus_tcp", "", ""},
      {"other transaction",
       ScriptedTcpPeer::Script{ScriptedTcpPeer::afterBytes(12), bytes({0, 2, 0, 0, 0, 6, 1, 5, 0, 0, 0xFF, 0}), true},
       "modbus_tcp", "", "Modbus TCP: mismatched response header"},
      {"exception",
       ScriptedTcpPeer::Script{ScriptedTcpPeer::afterBytes(12), bytes({0, 1, 0, 0, 0, 3, 1, 0x85, 2}), true},
       "modbus_tcp", "", "Modbus TCP exception code 0x02"},
      {"short answer", ScriptedTcpPeer::Script{ScriptedTcpPeer::afterBytes(12), bytes({0, 1, 0, 0, 0}), true},
       "modbus_tcp", "", "Modbus TCP read failed: connection closed before the whole answer arrived"},
      {"no echo tail", ScriptedTcpPeer::Script{ScriptedTcpPeer::afterBytes(12), request.substr(0, 9), true},
       "modbus_tcp", "", ""},
      {"silent", ScriptedTcpPeer::Script{}, "modbus_tcp", "", "Modbus TCP read failed: operation timed out"},
      {"refused", std::nullopt, "modbus_tcp", "", "TCP connect failed: Connection refused"},
      {"raw ascii", ScriptedTcpPeer::Script{}, "modbus_tcp",
       R"(, "protocol": "raw_ascii", "coil": 3, "command": "ch{channel}={state}\\r\\n")", ""},
      {"no template", ScriptedTcpPeer::Script{}, "modbus_tcp", R"(, "protocol": "raw_ascii")",
       "TCP command template is required for Raw ASCII mode"},
      {"connack refused", ScriptedTcpPeer::Script{ScriptedTcpPeer::afterBytes(20), bytes({0x20, 2, 0, 5}), false},
       "mqtt", mqttTopic, "MQTT: not authorized"},
      {"connack cut", ScriptedTcpPeer::Script{ScriptedTcpPeer::afterBytes(20), bytes({0x20, 2}), true}, "mqtt",
       mqttTopic, "MQTT read CONNACK failed: connection closed before the whole answer arrived"},
      {"broker silent", ScriptedTcpPeer::Script{}, "mqtt", mqttTopic, "MQTT read CONNACK failed: operation timed out"},
      {"mqtt refused", std::nullopt, "mqtt", mqttTopic, "MQTT connect failed: Connection refused"},
      {"no topic", std::nullopt, "mqtt", "", "MQTT topic is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedTcpPeer> peer;
    if (c.peer) peer.emplace(*c.peer);
    // Without a peer, a free loopback port with nothing listening, so connecting is refused.
    const uint16_t port = peer ? peer->port() : peers::freeLoopbackPort();
    // The MQTT driver takes its address under "broker", the Modbus driver under "host".
    const std::string key = std::string(c.driver) == "mqtt" ? "broker" : "host";
    const std::string config = R"({")" + key + R"(": "127.0.0.1", "port": )" + std::to_string(port) + c.extra + "}";
    // Each case runs twice against the same peer, so the raw ASCII peer sees two connections.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "blocking" : "through the bridge");
      Status status = run == 0 ? runLightCommand(c.driver, config, true, settings)
                               : throughBridge(c.driver, config, true, settings);
      if (c.error.empty()) {
        EXPECT_TRUE(status) << status.error();
      } else {
        // ASSERT returns from the whole test, so a case that wrongly succeeds stops the remaining
        // cases.
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
      }
    }
    // Coil 3 and on fill the template's {channel} and {state}, and the JSON escapes \r and \n
    // become the two control bytes: "ch3=1\r\n" in each run.
    if (std::string(c.name) == "raw ascii") {
      ASSERT_TRUE(peer->waitForConnections(2));
      EXPECT_EQ(peer->received()[0], "ch3=1\r\n");
      EXPECT_EQ(peer->received()[1], "ch3=1\r\n");
    }
  }
}

// Real peers switched from the core's loop; a name instead of digits takes
// the workers' way and ends the same.
TEST(TcpExchange, SwitchesRealPeersFromTheCoreLoop) {
  const LightSettings settings;
  peers::ModbusTcpPeer modbus;
  // Digits take the asynchronous path on the loop; "localhost" needs resolution, which could
  // block, so it goes to the workers.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const std::string config =
        R"({"host": ")" + host + R"(", "port": )" + std::to_string(modbus.port()) + R"(, "unit_id": 7, "coil": 258})";
    ASSERT_TRUE(throughBridge("modbus_tcp", config, true, settings));
    EXPECT_TRUE(modbus.coil(258));
    ASSERT_TRUE(throughBridge("modbus_tcp", config, false, settings));
    EXPECT_FALSE(modbus.coil(258));
  }

  peers::MosquittoPeer broker;
  // The "kivora/#" filter receives every topic under kivora/, including the one published below.
  peers::MqttSubscriber subscriber(broker.port(), "kivora/#");
  const std::string mqtt = R"({"broker": "127.0.0.1", "port": )" + std::to_string(broker.port()) +
                           R"(, "topic": "kivora/table1", "payload_on": "1"})";
  ASSERT_TRUE(throughBridge("mqtt", mqtt, true, settings));
  auto message = subscriber.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic, "kivora/table1");
  EXPECT_EQ(message->payload, "1");
  ASSERT_TRUE(throughBridge("mqtt", mqtt, false, settings));
  // With only payload_on given, switching off publishes "OFF".
  EXPECT_EQ(subscriber.next()->payload, "OFF");
}

// A controller that does not answer holds only its own command: the loop
// keeps running, and another table's light switches meanwhile.
TEST(TcpExchange, ASilentControllerDoesNotHoldTheLoop) {
  LightSettings settings;
  // Long enough that the other command finishes while this one is still waiting.
  settings.networkTimeoutMillis = 2000;
  // An empty script: the peer accepts the connection and never answers.
  ScriptedTcpPeer silent({});
  peers::ModbusTcpPeer modbus;
  CoreLoop loop;
  NativeLightBridge bridge(loop.io, settings);
  std::optional<Status> stuck, other;
  bridge.toggleLight("modbus_tcp", modbusConfig(silent.port()), true, [&](Status s) { stuck = std::move(s); });
  bridge.toggleLight("modbus_tcp", modbusConfig(modbus.port(), R"(, "coil": 4)"), true,
                     [&](Status s) { other = std::move(s); });
  ASSERT_TRUE(loop.runUntil([&] { return other.has_value(); }));
  EXPECT_TRUE(*other);
  EXPECT_TRUE(modbus.coil(4));
  // The second command ended first, so the silent one had not held the loop.
  EXPECT_FALSE(stuck.has_value());
  // The loop goes on until the silent command's own limit expires.
  ASSERT_TRUE(loop.runUntil([&] { return stuck.has_value(); }));
  EXPECT_EQ(stuck->error(), "Modbus TCP read failed: operation timed out");
}

// Exchanges on one loop share its timer: a shorter limit that starts later
// still ends first.
TEST(TcpExchange, AShorterLimitStartedLaterEndsFirst) {
  LightSettings slow, quick;
  slow.networkTimeoutMillis = 3000;
  // Both bridges share one loop and one silent peer; the slow one starts first.
  quick.networkTimeoutMillis = 200;
  ScriptedTcpPeer silent({});
  CoreLoop loop;
  NativeLightBridge slowBridge(loop.io, slow), quickBridge(loop.io, quick);
  std::vector<std::string> ended;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration quickTook{};
  slowBridge.toggleLight("modbus_tcp", modbusConfig(silent.port()), true,
                         [&](Status s) { ended.push_back("slow: " + s.error()); });
  quickBridge.toggleLight("modbus_tcp", modbusConfig(silent.port()), true, [&](Status s) {
    quickTook = std::chrono::steady_clock::now() - started;
    ended.push_back("quick: " + s.error());
  });
  ASSERT_TRUE(loop.runUntil([&] { return ended.size() == 2; }));
  // Not held until the longer limit passes.
  EXPECT_LT(quickTook, std::chrono::milliseconds(2000));
  EXPECT_EQ(ended, (std::vector<std::string>{"quick: Modbus TCP read failed: operation timed out",
                                             "slow: Modbus TCP read failed: operation timed out"}));
}

}  // namespace
}  // namespace kivora::light
