/*
 * Tests the TCP relay controller: how host, port and protocol are read, and the exact Modbus
 * request bytes. It also runs a full switch against a real Modbus server through the CLI. Scripted
 * peers cover failures: answering wrongly, briefly, not at all, or refusing. All peers listen on
 * loopback ports.
 */
#include "light/modbus_tcp.h"

#include <gtest/gtest.h>

#include "tests/peers/cli_runner.h"
#include "tests/peers/modbus_peer.h"
#include "tests/peers/tcp_peer.h"

namespace kivora::light {
namespace {

using peers::ScriptedTcpPeer;

// Each int is cast to char, so values from 0 to 255 give those bytes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(TcpControllerConfig, HostPortAndProtocolRules) {
  struct Case {
    const char* config;
    const char* host;
    uint16_t port;
  };
  // A scheme prefix and trailing slash are stripped, and a port in the host wins over the member.
  // A port text out of range falls back to 502 even in raw ASCII mode, whose default when absent
  // or empty is 4196.
  const Case cases[] = {
      {R"({"host": "tcp://192.168.1.200:8080/", "port": 9})", "192.168.1.200", 8080},
      {R"({"host": " 10.0.0.5 "})", "10.0.0.5", 502},
      {R"({"host": "10.0.0.5", "port": "70000"})", "10.0.0.5", 502},
      {R"({"host": "10.0.0.5", "port": "+503"})", "10.0.0.5", 503},
      {R"({"host": "10.0.0.5", "protocol": "raw_ascii", "command": "x"})", "10.0.0.5", 4196},
      {R"({"host": "10.0.0.5", "protocol": "raw_ascii", "command": "x", "port": ""})", "10.0.0.5", 4196},
      {R"({"host": "10.0.0.5", "protocol": "raw_ascii", "command": "x", "port": "70000"})", "10.0.0.5", 502},
  };
  for (const auto& c : cases) {
    auto tcp = readTcpControllerConfig(Json::parse(c.config), true);
    ASSERT_TRUE(tcp) << c.config << ": " << tcp.error();
    EXPECT_EQ(tcp->host, c.host) << c.config;
    EXPECT_EQ(tcp->port, c.port) << c.config;
  }
  struct Bad {
    const char* config;
    const char* error;
  };
  const Bad bad[] = {
      {R"({"host": "10.0.0.5:"})", "Invalid TCP port: "},
      {R"({"host": "10.0.0.5:99999"})", "Invalid TCP port: 99999"},
      {R"({"host": "TCP://192.168.1.50"})", "Invalid TCP port: //192.168.1.50"},
      {R"({"host": " :502"})", "Controller IP / host is required"},
      {R"({"host": "   "})", "Controller IP / host is required"},
      {R"({"host": "tcp:///"})", "Controller IP / host is required"},
      {R"({"host": "h", "protocol": "raw_ascii", "command": "  "})",
       "TCP command template is required for Raw ASCII mode"},
  };
  for (const auto& b : bad) {
    auto tcp = readTcpControllerConfig(Json::parse(b.config), true);
    ASSERT_FALSE(tcp) << b.config;
    EXPECT_EQ(tcp.error(), b.error);
  }
}

TEST(TcpControllerConfig, ModbusRequestBytes) {
  TcpControllerConfig tcp;
  tcp.unitId = 1;
  tcp.coil = 0;
  tcp.on = true;
  // The frames are compared in full, for coil 0 on and then coil 258 off.
  auto on = modbusTcpRequest(tcp);
  EXPECT_EQ(std::string(on.begin(), on.end()), bytes({0, 1, 0, 0, 0, 6, 1, 5, 0, 0, 0xFF, 0}));
  tcp.on = false;
  tcp.coil = 258;
  auto off = modbusTcpRequest(tcp);
  EXPECT_EQ(std::string(off.begin(), off.end()), bytes({0, 1, 0, 0, 0, 6, 1, 5, 1, 2, 0, 0}));
}

// The real server's coil follows the commands sent through the CLI.
TEST(TcpControllerDriver, SwitchesACoilOfARealModbusServer) {
  peers::ModbusTcpPeer server;
  const std::string config = R"({"host": "127.0.0.1", "port": ")" + std::to_string(server.port()) +
                             R"(", "unit_id": "7", "coil": 258})";
  // unit_id is given as text and the port as a JSON string; the run must exit with 0 and print ok.
  auto on = peers::runLightCli("modbus_tcp", config, true);
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "ok\n");
  // Only coil 258 changes; coil 0 stays off.
  EXPECT_TRUE(server.coil(258));
  EXPECT_FALSE(server.coil(0));
  auto off = peers::runLightCli("modbus_tcp", config, false);
  ASSERT_EQ(off.exitCode, 0) << off.err;
  EXPECT_FALSE(server.coil(258));

  // The host's own port wins over the member.
  LightSettings settings;
  // The host carries its own port, so the member port 1 is ignored; no coil is given, and coil 0
  // is switched.
  Json hostWithPort = {{"host", "tcp://127.0.0.1:" + std::to_string(server.port()) + "/"}, {"port", 1}};
  ASSERT_TRUE(switchTcpController(hostWithPort, true, settings));
  EXPECT_TRUE(server.coil(0));

  // A coil outside the server's bank: the server's exception comes back.
  auto outside = switchTcpController(Json{{"host", "127.0.0.1"}, {"port", server.port()}, {"coil", 60000}},
                                     true, settings);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "Modbus TCP exception code 0x02");
}

TEST(TcpControllerDriver, AnswersThatAreNotTheEchoFail) {
  const std::string request = bytes({0, 1, 0, 0, 0, 6, 1, 5, 0, 0, 0xFF, 0});
  struct Case {
    std::string reply;
    const char* error;  // nullptr: success
  };
  // The exact echo succeeds; each other reply fails with the text beside it.
  const Case cases[] = {
      {request, nullptr},
      {bytes({0, 2, 0, 0, 0, 6, 1, 5, 0, 0, 0xFF, 0}), "Modbus TCP: mismatched response header"},
      {bytes({0, 1, 0, 0, 0, 6, 9, 5, 0, 0, 0xFF, 0}), "Modbus TCP: mismatched response header"},
      {bytes({0, 1, 0, 0, 0, 3, 1, 0x85, 0x02}), "Modbus TCP exception code 0x02"},
      {bytes({0, 1, 0, 0, 0, 6, 1, 0x06, 0, 0, 0xFF, 0}), "Modbus TCP: unexpected function code 0x06"},
  };
  LightSettings settings;
  for (const auto& c : cases) {
    // The peer is scripted with afterBytes(12), the request's length, followed by the case's
    // reply.
    ScriptedTcpPeer peer({ScriptedTcpPeer::afterBytes(12), c.reply, true});
    auto status = switchTcpController(Json{{"host", "127.0.0.1"}, {"port", peer.port()}}, true, settings);
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.error);
    }
    ASSERT_TRUE(peer.waitForConnections(1));
    // Whatever the reply, the peer must have received exactly the request.
    EXPECT_EQ(peer.received()[0], request);
  }
}

TEST(TcpControllerDriver, ShortSilentAndRefusedPeers) {
  LightSettings settings;
  settings.networkTimeoutMillis = 300;
  {
    // A five-byte answer is shorter than the nine-byte read, so it fails under the read prefix.
    ScriptedTcpPeer shortAnswer({ScriptedTcpPeer::afterBytes(12), bytes({0, 1, 0, 0, 0}), true});
    auto status =
        switchTcpController(Json{{"host", "127.0.0.1"}, {"port", shortAnswer.port()}}, true, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().rfind("Modbus TCP read failed: ", 0), 0u) << status.error();
  }
  {
    // A peer with an empty script never answers, so the read hits the 300 ms limit.
    ScriptedTcpPeer silent({});
    auto status = switchTcpController(Json{{"host", "127.0.0.1"}, {"port", silent.port()}}, true, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Modbus TCP read failed: operation timed out");
  }
  // Nothing listens on this free port, and the port is given inside the host.
  const uint16_t closed = peers::freeLoopbackPort();
  auto refused = switchTcpController(Json{{"host", "127.0.0.1:" + std::to_string(closed)}}, true, settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "TCP connect failed: Connection refused");
}

TEST(TcpControllerDriver, RawAsciiWritesOneLineAndReadsNothing) {
  ScriptedTcpPeer listener({});
  const std::string config =
      R"({"host": "127.0.0.1", "port": )" + std::to_string(listener.port()) +
      R"(, "protocol": "raw_ascii", "coil": 3, "command": "ch{channel}={state}\\r\\n"})";
  // The JSON escape gives the template a backslash-r backslash-n, which is decoded to CR LF; coil
  // 3 renders as {channel} and on renders as 1.
  auto result = peers::runLightCli("modbus_tcp", config, true);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(listener.waitForConnections(1));
  EXPECT_EQ(listener.received()[0], "ch3=1\r\n");

  // Without a command nothing is sent: the listener sees no connection.
  auto missing = switchTcpController(
      {{"host", "127.0.0.1"}, {"port", listener.port()}, {"protocol", "raw_ascii"}}, true, LightSettings{});
  EXPECT_EQ(missing.error(), "TCP command template is required for Raw ASCII mode");
  EXPECT_EQ(listener.accepted(), 1u);
}

}  // namespace
}  // namespace kivora::light
