/*
 * Checks serial relay frames, configuration parsing and the driver end to end. The end-to-end
 * tests run against a pseudo-terminal pair whose far end records or answers what arrives. Frame
 * and configuration tests call the builders directly. Driver tests send commands through the CLI,
 * runLightCommand or switchSerialRelay and compare the bytes, speed and errors seen at the other
 * end. The last test checks that the CLI's port listing matches listSerialPortNames.
 */
#include "light/serial_relay.h"

#include <gtest/gtest.h>

#include "light/light_dispatch.h"
#include "light/serial_port.h"
#include "tests/peers/cli_runner.h"
#include "tests/peers/serial_pair.h"

namespace kivora::light {
namespace {

using Bytes = std::vector<uint8_t>;

// The LCUS channel is kept only within 1 to 255: channel 0 and channel 300 both produce the
// channel 1 frame, while channel 255 is kept.
TEST(SerialRelayFrames, ModbusRtuAndLcusBytes) {
  EXPECT_EQ(modbusRtuFrame(1, 0, true), (Bytes{0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}));
  EXPECT_EQ(modbusRtuFrame(1, 0, false), (Bytes{0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA}));
  EXPECT_EQ(modbusRtuFrame(5, 258, true), (Bytes{0x05, 0x05, 0x01, 0x02, 0xFF, 0x00, 0x2D, 0x82}));
  EXPECT_EQ(lcusFrame(1, true), (Bytes{0xA0, 0x01, 0x01, 0xA2}));
  EXPECT_EQ(lcusFrame(1, false), (Bytes{0xA0, 0x01, 0x00, 0xA1}));
  EXPECT_EQ(lcusFrame(2, true), (Bytes{0xA0, 0x02, 0x01, 0xA3}));
  EXPECT_EQ(lcusFrame(0, true), lcusFrame(1, true));
  EXPECT_EQ(lcusFrame(300, true), lcusFrame(1, true));
  EXPECT_EQ(lcusFrame(255, true), (Bytes{0xA0, 0xFF, 0x01, 0xA0}));
}

// Modbus RTU defaults to channel 0 and LCUS and ASCII to 1. Protocol names are case-sensitive, so
// "LCUS" falls back to Modbus RTU. A baud rate that is not a number or does not fit 32 bits
// becomes 9600, unit 256 becomes 1, and a blank port name is an error.
TEST(SerialRelayConfig, ProtocolChannelAndBaudRules) {
  auto read = [](const Json& config) { return readSerialRelayConfig(config, true); };
  EXPECT_EQ(read({{"port_name", "p"}})->channel, 0);
  EXPECT_EQ(read({{"port_name", "p"}, {"protocol", "lcus"}})->channel, 1);
  EXPECT_EQ(read({{"port_name", "p"}, {"protocol", "ascii"}, {"command", "x"}})->channel, 1);
  EXPECT_EQ(read({{"port_name", "p"}, {"protocol", "LCUS"}})->protocol, SerialProtocol::ModbusRtu);
  EXPECT_EQ(read({{"port_name", "p"}, {"baud_rate", "115200"}})->baudRate, 115200u);
  EXPECT_EQ(read({{"port_name", "p"}, {"baud_rate", "fast"}})->baudRate, 9600u);
  EXPECT_EQ(read({{"port_name", "p"}, {"baud_rate", 4294967296ULL}})->baudRate, 9600u);
  EXPECT_EQ(read({{"port_name", "p"}, {"baud_rate", 4294967295ULL}})->baudRate, 4294967295u);
  EXPECT_EQ(read({{"port_name", "p"}, {"unit_id", 256}})->unitId, 1);
  EXPECT_EQ(read({{"port_name", " "}}).error(), "Serial port (e.g. COM3 or /dev/cu.usbserial) is required");
  EXPECT_EQ(read({{"port_name", "p"}, {"protocol", "ascii"}}).error(),
            "Serial ASCII command template is required");
}

// Every frame kind to one end of a pseudo-terminal pair, compared byte for
// byte at the other end; the first through the CLI. The Modbus RTU device
// there answers each command by repeating it, as one that switched does.
TEST(SerialRelayDriver, FramesArriveExactlyAtTheOtherEnd) {
  struct Case {
    std::string config;
    bool on;
    Bytes expected;
  };
  {
    // The echoing pair lives only in this block, so the send-only cases below use a new pair that
    // never answers.
    peers::SerialPair pair;
    const std::string port = pair.portName();
    pair.answerModbus(peers::SerialPair::Answer::Echo);
    // The third case expects a Modbus RTU frame because the upper-case protocol name is not
    // recognised.
    const Case modbus[] = {
        {R"({"port_name": ")" + port + R"("})", true, {0x01, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8C, 0x3A}},
        {R"({"port_name": ")" + port + R"(", "unit_id": "5", "channel": 258})",
         true,
         {0x05, 0x05, 0x01, 0x02, 0xFF, 0x00, 0x2D, 0x82}},
        {R"({"port_name": ")" + port + R"(", "protocol": "LCUS"})",
         false,
         {0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0xCD, 0xCA}},
    };
    // Only the first case goes through the CLI, which must exit 0 and print "ok"; the rest call
    // runLightCommand with default settings.
    auto result = peers::runLightCli("serial_relay", modbus[0].config, modbus[0].on);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "ok\n");
    for (size_t i = 1; i < std::size(modbus); ++i) {
      auto status = runLightCommand("serial_relay", modbus[i].config, modbus[i].on, LightSettings{});
      ASSERT_TRUE(status) << modbus[i].config << ": " << status.error();
    }
    // The far end records each command it received, so the count and order must match the cases
    // one for one.
    const auto commands = pair.commands();
    ASSERT_EQ(commands.size(), std::size(modbus));
    for (size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(commands[i], modbus[i].expected) << modbus[i].config;
  }
  peers::SerialPair pair;
  const std::string port = pair.portName();
  // None of these cases waits for an answer, so each command's bytes are read straight from the
  // far end after it runs.
  const Case sendOnly[] = {
      {R"({"port_name": ")" + port + R"(", "protocol": "lcus", "channel": "2"})", true, {0xA0, 0x02, 0x01, 0xA3}},
      {R"({"port_name": ")" + port + R"(", "protocol": "lcus"})", false, {0xA0, 0x01, 0x00, 0xA1}},
      {R"({"port_name": ")" + port +
           R"(", "protocol": "ascii", "channel": 2, "command": "AT+CH{channel}={state}\\r\\n"})",
       false,
       {'A', 'T', '+', 'C', 'H', '2', '=', '0', '\r', '\n'}},
      // A broadcast reaches every device and none answers it.
      {R"({"port_name": ")" + port + R"(", "unit_id": 0})", true, {0x00, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x8D, 0xEB}},
  };
  for (const auto& c : sendOnly) {
    auto status = runLightCommand("serial_relay", c.config, c.on, LightSettings{});
    ASSERT_TRUE(status) << c.config << ": " << status.error();
    EXPECT_EQ(pair.read(c.expected.size()), c.expected) << c.config;
  }
}

// A Modbus RTU command counts as switched only when the device repeats it:
// silence is a time-out, an exception answer the device's refusal, and
// neither is reported as success.
TEST(SerialRelayDriver, ModbusRtuWaitsForTheDevicesAnswer) {
  struct Case {
    peers::SerialPair::Answer answer;
    const char* code;
    const char* text;
  };
  // The time-out text names the 300 ms set below, and the exception code in the refusal text is
  // the byte the far end sends.
  const Case cases[] = {
      {peers::SerialPair::Answer::Silent, light_fault::kTimeout,
       "Modbus RTU: no answer from unit 1: no answer in 300 ms"},
      {peers::SerialPair::Answer::Exception, light_fault::kDeviceRefused, "Modbus RTU exception code 0x02 from unit 1"},
  };
  LightSettings settings;
  settings.serialTimeoutMillis = 300;
  for (const auto& c : cases) {
    peers::SerialPair pair;
    pair.answerModbus(c.answer);
    auto status = switchSerialRelay({{"port_name", pair.portName()}}, true, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.error(), c.text);
    // Each failure still sent exactly one command, so the driver does not retry after a time-out
    // or a refusal.
    EXPECT_EQ(pair.commands().size(), 1u);
  }
}

// The far end echoes, so each Modbus write is confirmed. "fast" falls back to 9600, which the far
// end must see as the line speed.
TEST(SerialRelayDriver, OpensAtTheConfiguredSpeed) {
  peers::SerialPair pair;
  pair.answerModbus(peers::SerialPair::Answer::Echo);
  LightSettings settings;
  ASSERT_TRUE(switchSerialRelay({{"port_name", pair.portName()}, {"baud_rate", "115200"}}, true, settings));
  EXPECT_EQ(pair.speed(), 115200u);
  ASSERT_TRUE(switchSerialRelay({{"port_name", pair.portName()}, {"baud_rate", "fast"}}, true, settings));
  EXPECT_EQ(pair.speed(), 9600u);
  EXPECT_EQ(pair.commands().size(), 2u);
}

TEST(SerialRelayDriver, ConfigurationErrorsWriteNothingAndMissingPortsAreNamed) {
  peers::SerialPair pair;
  LightSettings settings;
  auto missing = switchSerialRelay({{"port_name", pair.portName()}, {"protocol", "ascii"}}, true, settings);
  // A configuration error must write nothing: the first four bytes read at the far end belong to
  // the LCUS command that follows.
  EXPECT_EQ(missing.error(), "Serial ASCII command template is required");
  // The first bytes to arrive are those of the next good command.
  ASSERT_TRUE(switchSerialRelay({{"port_name", pair.portName()}, {"protocol", "lcus"}}, true, settings));
  EXPECT_EQ(pair.read(4), (Bytes{0xA0, 0x01, 0x01, 0xA2}));

  // A missing device yields the system's error text after the port name, classed as unreachable.
  auto absent = switchSerialRelay({{"port_name", "/dev/kivora-no-such-port"}}, true, settings);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Failed to open /dev/kivora-no-such-port: No such file or directory");
  EXPECT_EQ(absent.code(), light_fault::kUnreachable);
  // /dev/null opens but is not a terminal, so opening fails at a later step; only the prefix is
  // checked because the rest is the system's text.
  auto notATerminal = switchSerialRelay({{"port_name", "/dev/null"}}, true, settings);
  ASSERT_FALSE(notATerminal);
  EXPECT_EQ(notATerminal.error().rfind("Failed to open /dev/null: ", 0), 0u) << notATerminal.error();
}

// The CLI "ports" command must print the same names as listSerialPortNames, one per line, in the
// same order.
TEST(SerialPortListing, CliPrintsTheSystemsPortNames) {
  auto result = peers::runCommand({KIVORA_CLI_PATH, "ports"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  auto names = listSerialPortNames();
  ASSERT_TRUE(names);
  std::string expected;
  for (const auto& name : *names) expected += name + "\n";
  EXPECT_EQ(result.out, expected);
}

}  // namespace
}  // namespace kivora::light
