/*
 * Tests the configuration reading rules shared by the drivers: counts, text, flags, raw values,
 * templates, escapes and JSON parsing limits. It also tests how the dispatcher and the driver
 * readers handle unknown codes, empty configurations and out-of-range numbers. The parse helper
 * assumes valid text and takes the value directly.
 */
#include "light/light_config.h"

#include <gtest/gtest.h>

#include <string>

#include "light/http_relay.h"
#include "light/light_dispatch.h"
#include "light/modbus_tcp.h"
#include "light/mqtt.h"
#include "light/serial_relay.h"

namespace kivora::light {
namespace {

Json parse(const std::string& text) {
  return parseLightConfig(text).value();
}

TEST(LightConfigReading, CountAcceptsNumbersAndDigitTextOnly) {
  struct Case {
    const char* config;
    uint64_t expected;
  };
  // Counts accept non-negative integers and digit text with an optional plus and trimmed white
  // space. Negatives, any fraction including 3.0, bare signs, inner spaces, values above
  // UINT64_MAX, booleans, a missing key and a non-object all give the fallback 99.
  const Case cases[] = {
      {R"({"pin": 3})", 3},       {R"({"pin": "3"})", 3},
      {R"({"pin": "  +3 "})", 3}, {R"({"pin": "\u00a0+3\u3000"})", 3},  // Unicode white space is trimmed
      {R"({"pin": "007"})", 7},   {R"({"pin": "18446744073709551615"})", UINT64_MAX},
      {R"({"pin": -3})", 99},     {R"({"pin": 3.5})", 99},
      {R"({"pin": 3.0})", 99},    {R"({"pin": "abc"})", 99},
      {R"({"pin": "-3"})", 99},   {R"({"pin": "+"})", 99},
      {R"({"pin": "3 4"})", 99},  {R"({"pin": "18446744073709551616"})", 99},
      {R"({"pin": true})", 99},   {R"({})", 99},
      {R"([{"pin": 3}])", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(readCount(parse(c.config), "pin", 99), c.expected) << c.config;
}

TEST(LightConfigReading, TextFlagAndRawRules) {
  // Flags are true only for a JSON true or the text true in any case, without trimming; readRaw
  // keeps the spaces that readText trims.
  Json config = parse(R"({"t": " \t a b \n", "n": 5, "f1": "TRUE", "f2": true, "f3": "yes", "f4": " true",
                          "r": "  kept  "})");
  EXPECT_EQ(readText(config, "t"), "a b");
  EXPECT_EQ(readText(config, "n"), "");
  EXPECT_EQ(readText(config, "missing"), "");
  EXPECT_TRUE(readFlag(config, "f1"));
  EXPECT_TRUE(readFlag(config, "f2"));
  EXPECT_FALSE(readFlag(config, "f3"));
  EXPECT_FALSE(readFlag(config, "f4"));
  EXPECT_FALSE(readFlag(config, "missing"));
  EXPECT_EQ(readRaw(config, "r"), std::optional<std::string>("  kept  "));
  EXPECT_EQ(readRaw(config, "n"), std::nullopt);
  EXPECT_EQ(trimWhitespace("\xE2\x80\x83x\xC2\x85"), "x");  // em space, next line
  EXPECT_EQ(trimWhitespace("\xC3\xA9"), "\xC3\xA9");        // é is not white space
}

TEST(LightConfigText, RenderTemplateReplacesTheSixPlaceholders) {
  // Placeholders are case-sensitive and unknown ones stay as written: with pin 4 and on, {PIN} is
  // kept and {bool} gives true.
  EXPECT_EQ(renderTemplate("{pin}/{channel}/{state}/{on_off}/{ON_OFF}/{bool}{PIN}", 4, true),
            "4/4/1/on/ON/true{PIN}");
  EXPECT_EQ(renderTemplate("{pin}/{channel}/{state}/{on_off}/{ON_OFF}/{bool}/{x}", 0, false),
            "0/0/0/off/OFF/false/{x}");
}

TEST(LightConfigText, DecodeLineEscapesKnowsOnlyCrAndLf) {
  EXPECT_EQ(decodeLineEscapes("A\\r\\nB"), std::string("A\r\nB"));
  EXPECT_EQ(decodeLineEscapes("A\\tB\\x"), "A\\tB\\x");
}

TEST(LightConfigText, UnixMillisIsTheCurrentTimeInDigits) {
  // Only the shape is checked: the digit count, digits alone, and a value above a fixed lower
  // bound.
  const std::string now = unixMillis();
  ASSERT_EQ(now.size(), 13u);
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GT(std::stoll(now), 1'700'000'000'000LL);
}

TEST(LightConfigParse, RejectsBrokenJsonTrailingTextAndDeepNesting) {
  EXPECT_FALSE(parseLightConfig("{"));
  EXPECT_FALSE(parseLightConfig("{} x"));
  EXPECT_FALSE(parseLightConfig(""));
  EXPECT_TRUE(parseLightConfig(" {} \n"));
  // Nesting of 128 arrays parses; one more level fails with a recursion-limit message.
  EXPECT_TRUE(parseLightConfig(std::string(128, '[') + std::string(128, ']')));
  auto deep = parseLightConfig(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos);
}

TEST(LightConfigParse, ErrorsDoNotEchoTheConfigurationText) {
  // A control character inside a password string makes the text invalid.
  auto broken = parseLightConfig("{\"password\": \"hunter2\x01\"}");
  ASSERT_FALSE(broken);
  // The error must say parse error without quoting any of the text, both for a bad string and for
  // a bare word.
  EXPECT_EQ(broken.error().find("hunter2"), std::string::npos) << broken.error();
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  auto bareWord = parseLightConfig("{\"password\": s3cretword}");
  ASSERT_FALSE(bareWord);
  EXPECT_EQ(bareWord.error().find("s3cret"), std::string::npos) << bareWord.error();
}

// Unknown codes succeed and configuration errors come back before any
// network or port use (the hosts named here do not exist).
TEST(LightDispatch, UnknownCodesSucceedAndEmptyConfigsNameTheirMissingMember) {
  LightSettings settings;
  // Codes are matched exactly, so upper-case or mixed-case names are unknown and succeed without
  // touching the invalid host.
  for (const char* code : {"none", "", "HTTP_RELAY", "shelly", "Mqtt"})
    EXPECT_TRUE(runLightCommand(code, R"({"url": "http://relay.invalid"})", true, settings)) << code;
  struct Case {
    const char* driver;
    const char* error;
  };
  const Case cases[] = {
      {"mqtt", "MQTT broker host is required"},
      {"modbus_tcp", "Controller IP / host is required"},
      {"serial_relay", "Serial port (e.g. COM3 or /dev/cu.usbserial) is required"},
      {"tuya", "Tuya requires Device ID, Access Key, and Secret Key"},
      {"http_relay", "Relay URL must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    // Configurations that are not objects read as empty, giving the same missing-member error as
    // {}.
    for (const char* config : {"{}", "[1, 2]", "\"text\"", "null"}) {
      auto status = runLightCommand(c.driver, config, true, settings);
      ASSERT_FALSE(status) << c.driver << " " << config;
      EXPECT_EQ(status.error(), c.error) << c.driver << " " << config;
    }
  }
  // Broken JSON fails even for the none code, unlike the valid configurations above.
  EXPECT_FALSE(runLightCommand("none", "{", true, settings));
}

TEST(LightDispatch, RangeFallbacksOfTheCountMembers) {
  // Out-of-range numbers fall back instead of failing: unit_id 300 becomes 1 and coil 70000
  // becomes 0.
  auto tcp = readTcpControllerConfig(parse(R"({"host": "h", "unit_id": 300, "coil": "70000"})"), true);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->unitId, 1);
  EXPECT_EQ(tcp->coil, 0);
  EXPECT_EQ(readTcpControllerConfig(parse(R"({"host": "h", "unit_id": "300"})"), true)->unitId, 1);
  // A channel of 70000 falls back to 1 under every serial protocol.
  for (const char* protocol : {"lcus", "ascii", "rtu"}) {
    Json config = {{"port_name", "/dev/x"}, {"protocol", protocol}, {"channel", 70000}, {"command", "c"}};
    EXPECT_EQ(readSerialRelayConfig(config, true)->channel, 1) << protocol;
  }
  // use_tls follows the flag rule: TRUE is on, yes is off.
  EXPECT_TRUE(readMqttConfig(parse(R"({"broker": "b", "topic": "t", "use_tls": "TRUE"})"), true)->useTls);
  EXPECT_FALSE(readMqttConfig(parse(R"({"broker": "b", "topic": "t", "use_tls": "yes"})"), true)->useTls);
}

}  // namespace
}  // namespace kivora::light
