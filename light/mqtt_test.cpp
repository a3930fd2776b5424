/*
 * Tests the MQTT driver at three levels: reading the JSON configuration with readMqttConfig,
 * building and checking raw packets, and whole commands run through switchMqtt, runLightCommand or
 * the CLI. The packet tests compare bytes against MQTT 3.1.1 layouts. The driver tests use either
 * a scripted TCP peer, which replies with fixed bytes and records what it received, or a real
 * mosquitto broker with a subscriber that reports each delivered message. The TLS tests start
 * brokers with their own authority and pass its file through LightSettings::mqttExtraCaFile or the
 * CLI environment.
 */
#include "light/mqtt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "light/light_dispatch.h"
#include "light/light_settings.h"
#include "tests/peers/cli_runner.h"
#include "tests/peers/mosquitto_peer.h"
#include "tests/peers/tcp_peer.h"
#include "tests/peers/temp_dir.h"

namespace kivora::light {
namespace {

using Bytes = std::vector<uint8_t>;
using peers::MqttSubscriber;
using peers::ScriptedTcpPeer;

// Byte vectors become strings so EXPECT_EQ can compare them with literals that hold NUL bytes.
std::string text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(MqttConfig, BrokerSchemesPortsAndRequiredMembers) {
  struct Case {
    const char* config;
    const char* host;
    uint16_t port;
    bool tls;
  };
  // Each case reads the broker with on=true and checks the host, port and TLS choice it settles
  // on. A TLS scheme or use_tls picks 8883, otherwise 1883 is used. A numeric string port such as
  // "8884" is read. A port member of "abc" or 70000 falls back to the default instead of failing.
  // A non-string broker falls back to the trimmed host member.
  const Case cases[] = {
      {R"({"broker": "mqtts://192.168.1.50/", "topic": "t"})", "192.168.1.50", 8883, true},
      {R"({"broker": "tcp://192.168.1.50:1884", "use_tls": "false", "topic": "t"})", "192.168.1.50", 1884,
       false},
      {R"({"broker": "broker.lan", "port": "abc", "topic": "t"})", "broker.lan", 1883, false},
      {R"({"broker": "broker.lan", "port": 70000, "use_tls": true, "topic": "t"})", "broker.lan", 8883, true},
      {R"({"broker": "ssl://b", "port": "8884", "topic": "t"})", "b", 8884, true},
      {R"({"broker": "tls://b", "topic": "t"})", "b", 8883, true},
      {R"({"broker": "mqtt://b//", "topic": "t"})", "b", 1883, false},
      {R"({"broker": "MQTTS://b", "topic": "t"})", "MQTTS", 1883, false},  // an unknown scheme stays
      {R"({"broker": 5, "host": " b ", "topic": "t"})", "b", 1883, false},
  };
  for (const auto& c : cases) {
    auto mqtt = readMqttConfig(Json::parse(c.config), true);
    if (std::string(c.host) == "MQTTS") {
      ASSERT_FALSE(mqtt);  // "//b" is no port
      EXPECT_EQ(mqtt.error(), "Invalid MQTT port: //b");
      continue;
    }
    ASSERT_TRUE(mqtt) << c.config << ": " << mqtt.error();
    EXPECT_EQ(mqtt->host, c.host) << c.config;
    EXPECT_EQ(mqtt->port, c.port) << c.config;
    EXPECT_EQ(mqtt->useTls, c.tls) << c.config;
  }
  struct Bad {
    const char* config;
    const char* error;
  };
  // Unlike the port member, a bad port written in the broker string is an error, whether empty
  // after the colon or 65536, beyond 16 bits. An empty broker string does not fall back to the
  // host member. A topic of only spaces counts as missing.
  const Bad bad[] = {
      {R"({"broker": "b:", "topic": "t"})", "Invalid MQTT port: "},
      {R"({"broker": "b:65536", "topic": "t"})", "Invalid MQTT port: 65536"},
      {R"({"broker": ":1883", "topic": "t"})", "MQTT broker host is required"},
      {R"({"broker": "mqtt://", "topic": "t"})", "MQTT broker host is required"},
      {R"({"broker": "", "host": "b", "topic": "t"})", "MQTT broker host is required"},
      {R"({"broker": "b", "topic": "  "})", "MQTT topic is required"},
  };
  for (const auto& b : bad) {
    auto mqtt = readMqttConfig(Json::parse(b.config), true);
    ASSERT_FALSE(mqtt) << b.config;
    EXPECT_EQ(mqtt.error(), b.error);
  }
  // payload_on is trimmed, and with on=false and no payload_off the payload is "OFF". A username
  // of only spaces is dropped, while the password keeps its spaces.
  auto payloads = readMqttConfig(Json::parse(R"({"broker": "b", "topic": "t", "payload_on": " 1 "})"), true);
  EXPECT_EQ(payloads->payload, "1");
  EXPECT_EQ(readMqttConfig(Json::parse(R"({"broker": "b", "topic": "t"})"), false)->payload, "OFF");
  auto credentials = readMqttConfig(
      Json::parse(R"({"broker": "b", "topic": "t", "username": " ", "password": " p "})"), true);
  EXPECT_FALSE(credentials->username);
  EXPECT_EQ(credentials->password, std::optional<std::string>(" p "));
}

TEST(MqttPackets, ConnectPublishAndRemainingLength) {
  // Remaining length is base 128, low bits first, with 0x80 marking a following byte: 219 = 91 +
  // 1*128 gives 0x5B|0x80 = 0xDB, then 0x01, and 16384 = 128*128 needs three bytes.
  EXPECT_EQ(encodeRemainingLength(0), (Bytes{0x00}));
  EXPECT_EQ(encodeRemainingLength(127), (Bytes{0x7F}));
  EXPECT_EQ(encodeRemainingLength(128), (Bytes{0x80, 0x01}));
  EXPECT_EQ(encodeRemainingLength(219), (Bytes{0xDB, 0x01}));
  EXPECT_EQ(encodeRemainingLength(16383), (Bytes{0xFF, 0x7F}));
  EXPECT_EQ(encodeRemainingLength(16384), (Bytes{0x80, 0x80, 0x01}));

  // The variable header is 10 bytes; client id 2+29, username 2+1 and password 2+1 follow it, for
  // a remaining length of 47 (0x2F) and 49 bytes with the fixed header. The header holds protocol
  // name MQTT, level 4, flags 0xC2 (username, password, clean session) and keep-alive 0x001E.
  const std::string clientId = "kivora-billiard-1767225600000";  // 29 bytes
  auto both = mqttConnectPacket(clientId, std::string("u"), std::string("p")).value();
  ASSERT_EQ(both.size(), 49u);
  EXPECT_EQ(both[0], 0x10);
  EXPECT_EQ(both[1], 47);
  EXPECT_EQ(Bytes(both.begin() + 2, both.begin() + 12), (Bytes{0, 4, 'M', 'Q', 'T', 'T', 4, 0xC2, 0, 0x1E}));
  EXPECT_EQ(text(Bytes(both.end() - 6, both.end())), std::string("\0\1u\0\1p", 6));
  // Without a username the password is left out as well: the flags drop to 0x02 and the packet
  // shrinks to 43 bytes. A username alone gives 0x82.
  auto passwordOnly = mqttConnectPacket(clientId, std::nullopt, std::string("p")).value();
  EXPECT_EQ(passwordOnly[9], 0x02);
  EXPECT_EQ(passwordOnly.size(), 2u + 10 + 31);
  EXPECT_EQ(mqttConnectPacket(clientId, std::string("u"), std::nullopt).value()[9], 0x82);
  // Each string field carries a two-byte length prefix, so one over 65535 bytes fails.
  EXPECT_EQ(mqttConnectPacket(clientId, std::string(65536, 'u'), std::nullopt).error(),
            "MQTT string exceeds 65535 bytes");

  // PUBLISH at QoS 0 has no packet identifier, so remaining length 21 = 2 + 17 topic bytes + 2
  // payload bytes; retain sets bit 0, giving 0x31. A 200-byte payload makes 219, the two-byte
  // length above, so the packet is 222 bytes.
  auto publish = mqttPublishPacket("cmnd/table1/POWER", "ON", false).value();
  EXPECT_EQ(text(publish), std::string("\x30\x15\x00\x11", 4) + "cmnd/table1/POWER" + "ON");
  EXPECT_EQ(mqttPublishPacket("cmnd/table1/POWER", "ON", true).value()[0], 0x31);
  auto large = mqttPublishPacket("cmnd/table1/POWER", std::string(200, 'x'), false).value();
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 3), (Bytes{0x30, 0xDB, 0x01}));
  EXPECT_EQ(large.size(), 3u + 219);
}

TEST(MqttPackets, ConnackAnswers) {
  struct Case {
    Bytes connack;
    const char* error;
  };
  // A CONNACK is 0x20, length 2, a session-present byte that does not affect acceptance, and the
  // return code. Codes 1 to 5 have their own messages, and other codes show their number. A wrong
  // length or extra flag bits in the type byte make the packet invalid.
  const Case cases[] = {
      {{0x20, 0x02, 0x00, 0x00}, nullptr},
      {{0x20, 0x02, 0x01, 0x00}, nullptr},
      {{0x20, 0x02, 0x00, 0x01}, "MQTT: unacceptable protocol version"},
      {{0x20, 0x02, 0x00, 0x02}, "MQTT: client identifier rejected"},
      {{0x20, 0x02, 0x00, 0x03}, "MQTT: broker unavailable"},
      {{0x20, 0x02, 0x00, 0x04}, "MQTT: bad username or password"},
      {{0x20, 0x02, 0x00, 0x05}, "MQTT: not authorized"},
      {{0x20, 0x02, 0x00, 0x06}, "MQTT: connection refused (code 6)"},
      {{0x20, 0x03, 0x00, 0x00}, "MQTT: invalid CONNACK packet from broker"},
      {{0x21, 0x02, 0x00, 0x00}, "MQTT: invalid CONNACK packet from broker"},
  };
  for (const auto& c : cases) {
    auto status = checkConnack(c.connack.data());
    if (!c.error) {
      EXPECT_TRUE(status);
    } else {
      EXPECT_EQ(status.error(), c.error);
    }
  }
}

// True once the bytes hold one whole packet (fixed header and remaining
// length).
bool wholePacket(const std::string& bytes) {
  // Decodes the remaining length from byte 1 on, at most four bytes. For "\x10\x2F..." byte 1
  // gives 47 with no continuation, so the result is true once 49 bytes are in; a length still
  // continuing at byte 4 gives false.
  size_t length = 0, shift = 0, i = 1;
  for (; i < bytes.size() && i < 5; ++i) {
    length |= static_cast<size_t>(static_cast<uint8_t>(bytes[i]) & 0x7F) << shift;
    shift += 7;
    if (!(static_cast<uint8_t>(bytes[i]) & 0x80)) return bytes.size() >= i + 1 + length;
  }
  return false;
}

// A broker stand-in that answers CONNECT with fixed bytes; what the driver
// sent is compared byte for byte.
TEST(MqttDriver, FixtureBrokerSeesExactPacketsAndRefusals) {
  LightSettings settings;
  settings.networkTimeoutMillis = 300;
  // retain given as the string "True" is read as true, which shows as 0x31 at the start of the
  // sent PUBLISH.
  Json config = {{"broker", "127.0.0.1"},
                 {"topic", "cmnd/table1/POWER"},
                 {"username", "u"},
                 {"password", "p"},
                 {"retain", "True"}};
  {
    ScriptedTcpPeer broker({wholePacket, std::string("\x20\x02\x00\x00", 4)});
    config["port"] = broker.port();
    ASSERT_TRUE(switchMqtt(config, true, settings));
    ASSERT_TRUE(broker.waitForConnections(1));
    const std::string sent = broker.received()[0];
    // Everything written on the one connection: CONNECT 49 bytes, PUBLISH 2+21 and DISCONNECT 2,
    // back to back. Offset 12 is just past the fixed and variable headers, where the client id
    // begins with its length 29 (0x1D).
    ASSERT_EQ(sent.size(), 49u + 2 + 21 + 2);
    EXPECT_EQ(sent.substr(0, 2), "\x10\x2F");
    EXPECT_EQ(sent.substr(12, 18), std::string("\0\x1dkivora-billiard-", 18));
    EXPECT_EQ(sent.substr(49, 23), std::string("\x31\x15\x00\x11", 4) + "cmnd/table1/POWER" + "ON");
    EXPECT_EQ(sent.substr(72), "\xE0" + std::string(1, '\0'));
  }
  struct Case {
    std::string reply;
    bool closeAfterReply;
    std::string error;
  };
  // Every refusal or broken reply must end the command before PUBLISH. The truncated CONNACK
  // closed by the peer checks only the message prefix, because the read error text follows it.
  // With no reply and no matcher, the read waits out the 300 ms network timeout.
  const Case cases[] = {
      {std::string("\x20\x02\x00\x05", 4), false, "MQTT: not authorized"},
      {std::string("\x20\x02\x00\x06", 4), false, "MQTT: connection refused (code 6)"},
      {std::string("\x20\x03\x00\x00", 4), false, "MQTT: invalid CONNACK packet from broker"},
      {std::string("\x20\x02", 2), true, "MQTT read CONNACK failed: "},
      {std::string(), false, "MQTT read CONNACK failed: operation timed out"},
  };
  for (const auto& c : cases) {
    ScriptedTcpPeer broker({c.reply.empty() ? nullptr : std::function<bool(const std::string&)>(wholePacket),
                            c.reply, c.closeAfterReply});
    config["port"] = broker.port();
    auto status = switchMqtt(config, true, settings);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().substr(0, c.error.size()), c.error);
    ASSERT_TRUE(broker.waitForConnections(1));
    EXPECT_EQ(broker.received()[0].size(), 49u) << "no PUBLISH after a refused CONNECT";
  }
}

TEST(MqttDriver, PublishesToARealBrokerThroughTheCli) {
  peers::MosquittoPeer broker({std::make_pair(std::string("hall"), std::string("s3cret-pass")), false});
  MqttSubscriber subscriber(broker.port(), "kivora/#");
  const std::string plain = R"({"broker": "mqtt://127.0.0.1:)" + std::to_string(broker.port()) +
                            R"(/", "topic": "kivora/table1", "payload_on": "1", "payload_off": "0"})";
  // The broker URL with scheme, port and trailing slash goes through the CLI, which prints "ok".
  // The off command then goes straight to runLightCommand and must publish payload_off.
  auto on = peers::runLightCli("mqtt", plain, true);
  ASSERT_EQ(on.exitCode, 0) << on.err;
  EXPECT_EQ(on.out, "ok\n");
  auto message = subscriber.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic, "kivora/table1");
  EXPECT_EQ(message->payload, "1");
  ASSERT_TRUE(runLightCommand("mqtt", plain, false, LightSettings{}));
  EXPECT_EQ(subscriber.next()->payload, "0");

  // With user name and password on the listener that asks for them.
  const std::string authed = R"({"host": "127.0.0.1", "port": )" + std::to_string(broker.authPort()) +
                             R"(, "topic": "kivora/table2", "username": "hall", "password": "s3cret-pass"})";
  auto withUser = runLightCommand("mqtt", authed, true, LightSettings{});
  ASSERT_TRUE(withUser) << withUser.error();
  message = subscriber.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic, "kivora/table2");
  EXPECT_EQ(message->payload, "ON");

  // A wrong password is refused by the broker; no secret in the text.
  Json wrong = Json::parse(authed);
  wrong["password"] = "wrong-pass";
  // Return code 5 maps to "not authorized"; comparing the whole text also shows the password is
  // not in it.
  auto refused = runLightCommand("mqtt", wrong.dump(), true, LightSettings{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MQTT: not authorized");  // mosquitto's answer to a bad password
}

TEST(MqttDriver, RetainedMessagesReachLaterSubscribers) {
  peers::MosquittoPeer broker;
  LightSettings settings;
  Json config = {
      {"broker", "127.0.0.1"}, {"port", broker.port()}, {"topic", "kivora/retained"}, {"retain", true}};
  // Both publishes finish before anyone subscribes, so only a message the broker kept as retained
  // can reach the late subscriber.
  ASSERT_TRUE(switchMqtt(config, true, settings));
  config["topic"] = "kivora/plain";
  config["retain"] = "false";
  ASSERT_TRUE(switchMqtt(config, true, settings));
  // Subscribed only now: the retained message is delivered, the plain one is not.
  MqttSubscriber late(broker.port(), "kivora/#");
  auto message = late.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->topic, "kivora/retained");
  EXPECT_EQ(message->payload, "ON");
  EXPECT_TRUE(message->retained);
}

TEST(MqttDriver, TlsVerifiesTheBrokerAgainstTrustedAuthorities) {
  peers::MosquittoPeer broker({std::nullopt, true});
  MqttSubscriber subscriber(broker.port(), "kivora/#");
  // The CA file reaches the CLI as a NAME=path environment entry and runLightCommand as
  // mqttExtraCaFile. The two schemes try an IP address and a DNS name as the TLS host.
  const std::string ca = std::string(kMqttCaFileVariable) + "=" + broker.certificates().caFile;
  LightSettings withCa;
  withCa.mqttExtraCaFile = broker.certificates().caFile;
  for (const char* host : {"mqtts://127.0.0.1", "ssl://localhost"}) {
    const std::string config = R"({"broker": ")" + std::string(host) + R"(", "port": ")" +
                               std::to_string(broker.tlsPort()) + R"(", "topic": "kivora/tls"})";
    // The setting as the CLI takes it from the environment, then as a value.
    if (host[0] == 'm') {
      auto result = peers::runLightCli("mqtt", config, true, {ca});
      ASSERT_EQ(result.exitCode, 0) << host << ": " << result.err;
    } else {
      auto status = runLightCommand("mqtt", config, true, withCa);
      ASSERT_TRUE(status) << host << ": " << status.error();
    }
    auto message = subscriber.next();
    ASSERT_TRUE(message) << host;
    EXPECT_EQ(message->topic, "kivora/tls");
  }

  // Only the system's authorities: the test authority is not among them.
  const std::string config = R"({"broker": "127.0.0.1", "use_tls": "true", "port": )" +
                             std::to_string(broker.tlsPort()) + R"(, "topic": "kivora/tls"})";
  // Without the test authority the handshake fails, reported from writing CONNECT with the
  // verification reason after the prefix; exit code 1 separates it from usage errors.
  auto untrusted = peers::runLightCli("mqtt", config, true, {kMqttCaFileVariable});
  EXPECT_EQ(untrusted.exitCode, 1);
  EXPECT_EQ(untrusted.err.rfind("MQTT write CONNECT failed: certificate verify failed: ", 0), 0u)
      << untrusted.err;

  LightSettings settings;
  // An unreadable CA file fails while TLS is set up, before any packet is written.
  settings.mqttExtraCaFile = "/nonexistent/ca.pem";
  auto badCa = switchMqtt(Json::parse(config), true, settings);
  ASSERT_FALSE(badCa);
  EXPECT_EQ(badCa.error().rfind("MQTT TLS init failed: cannot load CA file /nonexistent/ca.pem", 0), 0u)
      << badCa.error();
}

// The TLS context is made once per CA file and kept; a file replaced at the
// same path is read again (a hall that changes its broker's authority).
TEST(MqttDriver, ACaFileReplacedAtTheSamePathIsReadAgain) {
  peers::MosquittoPeer first({std::nullopt, true}), second({std::nullopt, true});
  peers::TempDir dir;
  const auto ca = std::filesystem::path(dir.path()) / "broker-ca.pem";
  LightSettings settings;
  settings.mqttExtraCaFile = ca.string();
  auto config = [](const peers::MosquittoPeer& broker) {
    return Json{{"broker", "127.0.0.1"}, {"port", broker.tlsPort()}, {"use_tls", true}, {"topic", "kivora/tls"}};
  };
  // The context built from this file trusts only the first broker's authority, so the second
  // broker fails until the file changes.
  std::filesystem::copy_file(first.certificates().caFile, ca);
  EXPECT_TRUE(switchMqtt(config(first), true, settings));
  EXPECT_TRUE(switchMqtt(config(first), false, settings));  // the kept context
  EXPECT_FALSE(switchMqtt(config(second), true, settings));

  std::filesystem::copy_file(second.certificates().caFile, ca, std::filesystem::copy_options::overwrite_existing);
  // Moving the modification time one second forward makes the replaced file's time differ from the
  // one already read, even if both copies land within the file system's timestamp resolution.
  std::filesystem::last_write_time(ca, std::filesystem::last_write_time(ca) + std::chrono::seconds(1));
  auto status = switchMqtt(config(second), true, settings);
  EXPECT_TRUE(status) << status.error();
  // After the file is read again only the second authority is trusted, so the first broker now
  // fails.
  EXPECT_FALSE(switchMqtt(config(first), true, settings));
}

TEST(MqttDriver, TlsChecksTheConfiguredHostAgainstTheCertificate) {
  // A certificate for the name localhost only.
  peers::MosquittoPeer broker({std::nullopt, true, "DNS:localhost"});
  LightSettings settings;
  settings.mqttExtraCaFile = broker.certificates().caFile;
  Json config = {{"port", broker.tlsPort()}, {"use_tls", true}, {"topic", "kivora/tls"}};
  config["broker"] = "localhost";
  EXPECT_TRUE(switchMqtt(config, true, settings));
  config["broker"] = "127.0.0.1";
  auto mismatch = switchMqtt(config, true, settings);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "MQTT write CONNECT failed: certificate verify failed: IP address mismatch");
  // Names fail for a space, a label starting with a hyphen, or an empty label between two dots.
  EXPECT_TRUE(validTlsServerName("broker.hall-1.lan"));
  EXPECT_TRUE(validTlsServerName("192.168.1.50"));
  EXPECT_FALSE(validTlsServerName("bad host"));
  EXPECT_FALSE(validTlsServerName("-lead.lan"));
  EXPECT_FALSE(validTlsServerName("a..b"));
}

TEST(MqttDriver, ConfigurationErrorsOpenNoConnection) {
  // Configuration errors are found before connecting, so the peer accepts nothing for a missing
  // topic or a port with trailing text.
  ScriptedTcpPeer broker({wholePacket, std::string("\x20\x02\x00\x00", 4)});
  const std::string host = "127.0.0.1:" + std::to_string(broker.port());
  EXPECT_EQ(switchMqtt({{"broker", host}}, true, LightSettings{}).error(), "MQTT topic is required");
  EXPECT_EQ(switchMqtt({{"broker", host + "x"}, {"topic", "t"}}, true, LightSettings{}).error(),
            "Invalid MQTT port: " + std::to_string(broker.port()) + "x");
  EXPECT_EQ(broker.accepted(), 0u);
}

}  // namespace
}  // namespace kivora::light
