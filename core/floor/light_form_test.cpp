/*
 * Tests the light form end to end. Drafts are built from page-named members through fromJson, and
 * the tests check reading stored text, the exact text written back, the trimming and number rules,
 * choice-following defaults, and that the preview equals what the drivers' own builder would send.
 * Stored texts are compared as whole strings, so member order, trimming, number form and escaping
 * are all pinned.
 */
#include "core/floor/light_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>
#include <vector>

namespace kivora {
namespace {

// A draft with defaults and the given page-named members.
LightDraft draftWith(const Json& fields) {
  // Starting from the default draft's JSON makes every member present, so only the named ones
  // differ. Going through fromJson makes a wrongly typed member fail the expectation, after which
  // the default draft is returned. followChoiceDefaults is not applied, so choosing a preset or
  // protocol here leaves the old defaults in place.
  Json j = LightDraft{}.toJson();
  for (const auto& [k, v] : fields.items()) j[k] = v;
  auto d = LightDraft::fromJson(j);
  EXPECT_TRUE(d.ok()) << fields.dump();
  return d ? *d : LightDraft{};
}

TEST(LightForm, AnUnconfiguredTableOpensWithEveryDefaultWhateverTheStoredText) {
  const Json defaults = LightDraft{}.toJson();
  // Empty, unparsable, array, empty-object, null and bare-string texts, and no text at all, must
  // each give exactly the default draft.
  for (const char* stored : {"", "not json", "[1,2]", "{}", "null", "\"text\""}) {
    EXPECT_EQ(lightDraftFromConfig(std::string(stored)).toJson(), defaults) << stored;
  }
  EXPECT_EQ(lightDraftFromConfig(std::nullopt).toJson(), defaults);
  const LightDraft d;
  // Pins the member defaults that the default functions and the readers' fallbacks have to agree
  // with.
  EXPECT_EQ((std::vector<std::string>{d.preset, d.pin, d.region, d.switchCode, d.mqttPort, d.tcpPort, d.tcpUnitId,
                                      d.tcpCoil, d.serialBaud, d.serialChannel}),
            (std::vector<std::string>{"generic", "1", "eu", "switch_1", "1883", "502", "1", "0", "9600", "0"}));
  EXPECT_FALSE(d.useTls);
}

TEST(LightForm, StoredMembersSeedEveryDriversFieldsAsText) {
  // Traced: with no broker stored, host seeds broker, and the number port becomes "4196" for both
  // mqttPort and tcpPort. The null unit_id is skipped, so it stays "1". raw_ascii is no serial
  // protocol, so serialProtocol stays modbus_rtu, yet the channel default is "1" because the
  // stored protocol is not modbus_rtu.
  LightDraft d = lightDraftFromConfig(R"({"protocol":"raw_ascii","host":"10.0.0.9","port":4196,"unit_id":null})");
  EXPECT_EQ(d.broker, "10.0.0.9");
  EXPECT_EQ(d.mqttPort, "4196");
  EXPECT_EQ(d.tcpProtocol, "raw_ascii");
  EXPECT_EQ(d.tcpUnitId, "1");
  EXPECT_EQ(d.serialChannel, "1");
  EXPECT_EQ(d.serialProtocol, "modbus_rtu");
  // The scheme test ignores case, and use_tls is accepted as a string as well as a boolean.
  EXPECT_TRUE(lightDraftFromConfig(R"({"broker":"SSL://b"})").useTls);
  EXPECT_TRUE(lightDraftFromConfig(R"({"use_tls":"true"})").useTls);
  EXPECT_EQ(lightDraftFromConfig(R"({"use_tls":true})").mqttPort, "8883");
  EXPECT_EQ(lightDraftFromConfig(R"({"preset":"shelly"})").pin, "0");
  // A stored empty preset reads as "generic", the same as an absent one.
  EXPECT_EQ(lightDraftFromConfig(R"({"preset":"","method":""})").preset, "generic");
  EXPECT_EQ(lightDraftFromConfig(R"({"protocol":"lcus"})").serialProtocol, "lcus");

  // Numbers as JavaScript writes them; nested values as its JSON text, with
  // index-like keys first in numeric order.
  d = lightDraftFromConfig(
      R"({"pin":0.5,"coil":3.0,"url":{"b":1.0,"2":[true,null,1e21],"1":"x\u00e9"},"channel":1e2})");
  // 0.5 stays "0.5", 3.0 loses its fraction, and 1e2 becomes "100".
  EXPECT_EQ(d.pin, "0.5");
  EXPECT_EQ(d.tcpCoil, "3");
  EXPECT_EQ(d.serialChannel, "100");
  // The index-like keys "1" and "2" come first in numeric order, and "b" follows. é stays raw
  // UTF-8, 1.0 becomes 1, and 1e21 becomes 1e+21.
  EXPECT_EQ(d.url, "{\"1\":\"x\xC3\xA9\",\"2\":[true,null,1e+21],\"b\":1}");
}

TEST(LightForm, TheStoredTextIsExactlyWhatThePageWrote) {
  // The shared fields are padded with spaces so every case shows trimming. The blank pin takes the
  // preset default, the blank username is left out, and the password keeps its spaces.
  const Json base = {{"preset", "shelly"}, {"pin", " "},          {"url", " http://r "}, {"broker", " b "},
                     {"topic", " t "},     {"password", " p w "}, {"username", "  "}};
  // Case outcomes to note: a blank mqtt_port under TLS stores "8883" and an empty password is
  // omitted. Tuya keeps empty keys as "", and a blank switch_code becomes "switch_1". The
  // modbus_tcp case drops its typed command. In the last case the leading NBSP and trailing U+2028
  // are trimmed, while quote, backslash, newline and the 0x01 byte are escaped.
  struct Case {
    const char* name;
    std::optional<std::string> driver;
    Json fields;
    std::optional<std::string> stored;
  } cases[] = {
      {"shelly, blank pin", "http_relay", {}, R"({"preset":"shelly","url":"http://r","pin":"0"})"},
      {"generic", "http_relay", {{"preset", "generic"}}, R"({"preset":"generic","url":"http://r","pin":"1"})"},
      {"mqtt keeps the password as typed",
       "mqtt",
       {},
       R"({"broker":"b","port":"1883","use_tls":"false","topic":"t","password":" p w ","payload_on":"ON","payload_off":"OFF"})"},
      {"mqtt over TLS with a user",
       "mqtt",
       {{"use_tls", true}, {"mqtt_port", ""}, {"username", " u "}, {"password", ""}},
       R"({"broker":"b","port":"8883","use_tls":"true","topic":"t","username":"u","payload_on":"ON","payload_off":"OFF"})"},
      {"no driver", std::nullopt, {}, std::nullopt},
      {"unknown driver", "smoke_signal", {}, std::nullopt},
      {"custom request",
       "http_relay",
       {{"preset", "custom"},
        {"method", "POST"},
        {"template", " http://x/{pin} "},
        {"auth_header", ""},
        {"body", " {} "}},
       R"({"preset":"custom","url":"http://r","pin":"1","method":"POST","template":"http://x/{pin}","body":"{}"})"},
      {"tuya",
       "tuya",
       {{"device_id", " d "}, {"switch_code", " "}},
       R"({"device_id":"d","access_key":"","secret_key":"","region":"eu","switch_code":"switch_1"})"},
      {"modbus tcp",
       "modbus_tcp",
       {{"tcp_host", " 10.1.1.1 "}, {"tcp_command", "ignored"}},
       R"({"protocol":"modbus_tcp","host":"10.1.1.1","port":"502","unit_id":"1","coil":"0"})"},
      {"raw tcp, blank port",
       "modbus_tcp",
       {{"tcp_protocol", "raw_ascii"}, {"tcp_host", "h"}, {"tcp_port", " "}, {"tcp_command", " SET "}},
       R"({"protocol":"raw_ascii","host":"h","port":"4196","unit_id":"1","coil":"0","command":"SET"})"},
      {"serial ascii, blank channel",
       "serial_relay",
       {{"serial_protocol", "ascii"}, {"serial_port", "COM3"}, {"serial_channel", ""}, {"serial_command", "AT"}},
       R"({"protocol":"ascii","port_name":"COM3","baud_rate":"9600","unit_id":"1","channel":"1","command":"AT"})"},
      {"serial modbus rtu",
       "serial_relay",
       {{"serial_port", "/dev/ttyUSB0"}, {"serial_channel", " "}},
       R"({"protocol":"modbus_rtu","port_name":"/dev/ttyUSB0","baud_rate":"9600","unit_id":"1","channel":"0"})"},
      {"escapes and non-ASCII kept",
       "http_relay",
       {{"preset", "generic"}, {"url", "\xC2\xA0http://a\"b\\\n\x01\xC3\xA9\xE2\x80\xA8"}},
       "{\"preset\":\"generic\",\"url\":\"http://a\\\"b\\\\\\n\\u0001\xC3\xA9\",\"pin\":\"1\"}"},
  };
  for (const Case& c : cases) {
    // Each case starts from the padded base, so any member a case names replaces the base value.
    Json fields = base;
    for (const auto& [k, v] : c.fields.items()) fields[k] = v;
    EXPECT_EQ(lightConfigFromDraft(c.driver, draftWith(fields)), c.stored) << c.name;
  }
}

// Round trip: a stored text read into a draft and written for the same driver must come back byte
// for byte, including a TLS scheme, a typed port and a padded password.
TEST(LightForm, AStoredTextReadBackIsStoredUnchanged) {
  for (
      const char* stored :
      {R"({"preset":"custom","url":"","pin":"2","method":"PUT","template":"http://h/{pin}","auth_header":"Bearer x","body":"{\"on\":{bool}}"})",
       R"({"broker":"mqtts://b","port":"8884","use_tls":"true","topic":"t","username":"u","password":" p ","payload_on":"1","payload_off":"0"})",
       R"({"protocol":"lcus","port_name":"COM3","baud_rate":"115200","unit_id":"1","channel":"4"})"}) {
    const Json j = Json::parse(stored);
    // The driver is inferred from which members the stored text has.
    const std::string driver = j.contains("preset") ? "http_relay" : j.contains("broker") ? "mqtt" : "serial_relay";
    EXPECT_EQ(lightConfigFromDraft(driver, lightDraftFromConfig(std::string(stored))), stored);
  }
}

TEST(LightForm, TrimsWhatJavaScriptTrims) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\n\v\f\rx \r\n", "x"},
      {"\xC2\xA0x\xEF\xBB\xBF", "x"},      // NBSP, U+FEFF
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // line and paragraph separators
      {"\xE3\x80\x80\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x"},  // space separators
      {"\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85"},                                          // U+0085 stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                                                  // zero-width space stays
      {" a b ", "a b"},
      {"\xFF x \xA0", "\xFF x \xA0"},  // broken UTF-8 is no white space
      {"   ", ""},
      {"", ""},
  };
  // The U+0085, zero-width space and broken UTF-8 cases check that only isJsSpace code points that
  // decode cleanly are removed.
  for (const Case& c : cases) EXPECT_EQ(trimFormText(c.in), c.out) << c.in;
}

// Edge cases of the layout rules: -0 gives "0", 1e20 keeps its zeros while 1e21 switches to
// exponent form, and 1e-6 stays positional while 1.5e-7 does not. 12345678901234567890 keeps its
// 17 shortest round-trip digits and then zero-fills to point 20.
TEST(LightForm, NumbersReadAsJavaScriptWritesThem) {
  struct Case {
    double n;
    const char* text;
  } cases[] = {{4196, "4196"},
               {0.5, "0.5"},
               {-0.0, "0"},
               {-2, "-2"},
               {123.456, "123.456"},
               {1e20, "100000000000000000000"},
               {1e21, "1e+21"},
               {0.000001, "0.000001"},
               {1.5e-7, "1.5e-7"},
               {12345678901234567890.0, "12345678901234567000"},
               {0.1 + 0.2, "0.30000000000000004"},
               {2.5e-300, "2.5e-300"}};
  for (const Case& c : cases) EXPECT_EQ(jsNumberText(c.n), c.text) << c.text;
}

// The expected texts pin the drivers' descriptions. In the "raw TCP line ends" case the port is
// 502, because draftWith keeps the default tcp_port "502" and nothing blanks it, and the command's
// escaped \r\n shows as typed text. A relay URL without a scheme, MQTT without a topic, and Tuya
// all preview nothing.
TEST(LightForm, PreviewsWhatSwitchingOnWillSend) {
  struct Case {
    const char* name;
    const char* driver;
    Json fields;
    std::optional<std::string> preview;
  } cases[] = {
      {"generic relay", "http_relay", {{"url", "http://10.0.0.5/"}, {"pin", "3"}}, "http://10.0.0.5/?pin=3&state=1"},
      {"shelly relay",
       "http_relay",
       {{"url", "http://s"}, {"preset", "shelly"}, {"pin", ""}},
       "http://s/relay/0?turn=on"},
      {"tasmota relay",
       "http_relay",
       {{"url", "https://t//"}, {"preset", "tasmota"}, {"pin", "2"}},
       "https://t/cm?cmnd=Power2%20On"},
      {"custom POST",
       "http_relay",
       {{"preset", "custom"}, {"method", "post"}, {"template", "http://h/{pin}/{on_off}?v={bool}"}, {"pin", "4"}},
       "POST http://h/4/on?v=true"},
      {"custom GET falls back to the url",
       "http_relay",
       {{"preset", "custom"}, {"url", " http://u/{ON_OFF} "}},
       "http://u/ON"},
      {"relay without a scheme", "http_relay", {{"url", "10.0.0.5"}}, std::nullopt},
      {"MQTT over a TLS scheme",
       "mqtt",
       {{"broker", "mqtts://192.168.1.50:8884"}, {"topic", "t"}},
       "mqtts://192.168.1.50:8884 → t = ON"},
      {"MQTT plain", "mqtt", {{"broker", "b/"}, {"topic", "x"}, {"payload_on", "1"}}, "mqtt://b:1883 → x = 1"},
      // The driver takes schemes in small letters only ("Invalid MQTT port: //b"): nothing would be sent.
      {"MQTT scheme in capitals", "mqtt", {{"broker", "TCP://b"}, {"topic", "x"}}, std::nullopt},
      {"raw TCP line ends",
       "modbus_tcp",
       {{"tcp_host", "10.0.0.2"}, {"tcp_protocol", "raw_ascii"}, {"tcp_command", "ON {channel}\\r\\n"}},
       "tcp://10.0.0.2:502 → ON 0\\r\\n"},
      {"MQTT without topic", "mqtt", {{"broker", "b"}}, std::nullopt},
      {"Modbus TCP",
       "modbus_tcp",
       {{"tcp_host", "tcp://10.1.1.1/"}, {"tcp_coil", "3"}},
       "modbus://10.1.1.1:502 [unit 1, coil 3 → ON]"},
      {"raw TCP",
       "modbus_tcp",
       {{"tcp_host", "h:99"}, {"tcp_protocol", "raw_ascii"}, {"tcp_command", "SET {channel},{state}"}},
       "tcp://h:99 → SET 0,1"},
      {"serial Modbus RTU",
       "serial_relay",
       {{"serial_port", "/dev/ttyUSB0"}},
       "/dev/ttyUSB0 @ 9600 [Modbus RTU unit 1, coil 0 → ON]"},
      {"serial LCUS",
       "serial_relay",
       {{"serial_port", "COM3"}, {"serial_protocol", "lcus"}, {"serial_channel", ""}},
       "COM3 @ 9600 [LCUS ch 1 → ON]"},
      {"serial ASCII without command",
       "serial_relay",
       {{"serial_port", "COM3"}, {"serial_protocol", "ascii"}},
       std::nullopt},
      {"Tuya", "tuya", {{"device_id", "d"}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lightPreview(std::string(c.driver), draftWith(c.fields)), c.preview) << c.name;
  // Without a driver, even a complete relay draft previews nothing.
  EXPECT_EQ(lightPreview(std::nullopt, draftWith({{"url", "http://x"}})), std::nullopt);
}

// toJson and fromJson round-trip. A partial object keeps the defaults and ignores unknown keys, a
// wrong kind is refused with the member's name, and a non-object is refused.
TEST(LightForm, TheDraftTheFormSendsIsCheckedMemberByMember) {
  const LightDraft d = draftWith({{"url", "http://x"}, {"use_tls", true}});
  auto back = LightDraft::fromJson(d.toJson());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->toJson(), d.toJson());
  auto partial = LightDraft::fromJson(Json{{"url", "u"}, {"unknown", 1}});
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->url, "u");
  EXPECT_EQ(partial->pin, "1");
  EXPECT_EQ(LightDraft::fromJson(Json{{"pin", 3}}).error(), "light draft: \"pin\" must be a string");
  EXPECT_EQ(LightDraft::fromJson(Json{{"use_tls", "true"}}).error(), "light draft: \"use_tls\" must be a boolean");
  EXPECT_FALSE(LightDraft::fromJson(Json::array()).ok());
}

// The preview is the request a switch sends: for every driver case the form's
// fields are stored, read back by the drivers' own builder (the one light/
// sends from) and described; the request's own bytes, URL or packet are
// checked beside the preview.
TEST(LightForm, ThePreviewIsTheRequestASwitchSends) {
  using light::LightRequest;
  // request, when set, inspects the built request itself; nullptr cases check only the preview.
  struct Case {
    const char* name;
    const char* driver;
    Json fields;
    std::optional<std::string> preview;
    std::function<void(const LightRequest&)> request;
  } cases[] = {
      {"generic relay, pin typed with a plus",
       "http_relay",
       {{"url", "http://10.0.0.5/"}, {"pin", "+07"}},
       "http://10.0.0.5/?pin=7&state=1",
       [](const LightRequest& r) {
         // "+07" is accepted by the refusal check and the URL carries pin 7.
         const auto& http = std::get<light::HttpRelayConfig>(r);
         EXPECT_EQ(http.method, "GET");
         EXPECT_EQ(http.url, "http://10.0.0.5/?pin=7&state=1");
       }},
      {"shelly relay counts from 0",
       "http_relay",
       {{"url", "http://s"}, {"preset", "shelly"}, {"pin", ""}},
       "http://s/relay/0?turn=on",
       [](const LightRequest& r) { EXPECT_EQ(std::get<light::HttpRelayConfig>(r).url, "http://s/relay/0?turn=on"); }},
      {"custom PUT with a body",
       "http_relay",
       {{"preset", "custom"},
        {"method", "PUT"},
        {"template", "https://h/api/{pin}"},
        {"pin", "2"},
        {"body", "{\"on\":{bool}}"},
        {"auth_header", "Bearer x"}},
       "PUT https://h/api/2",
       [](const LightRequest& r) {
         const auto& http = std::get<light::HttpRelayConfig>(r);
         EXPECT_EQ(http.body, std::optional<std::string>("{\"on\":true}"));
         EXPECT_EQ(http.authHeader, std::optional<std::string>("Bearer x"));
       }},
      {"MQTT over TLS keeps a typed port",
       "mqtt",
       {{"broker", "b.lan"}, {"use_tls", true}, {"mqtt_port", "8884"}, {"topic", "cmnd/t1/POWER"}},
       "mqtts://b.lan:8884 → cmnd/t1/POWER = ON",
       [](const LightRequest& r) {
         const auto& mqtt = std::get<light::MqttConfig>(r);
         EXPECT_TRUE(mqtt.useTls);
         // The typed port 8884 survives the switch to TLS, because draftWith does not run
         // followChoiceDefaults.
         EXPECT_EQ(mqtt.port, 8884);
         auto publish = light::mqttPublishPacket(mqtt.topic, mqtt.payload, mqtt.retain);
         ASSERT_TRUE(publish);
         // The publish packet ends with the payload, which is "ON" when switching on.
         EXPECT_EQ(std::string(publish->end() - 2, publish->end()), "ON");
       }},
      {"Modbus TCP coil write",
       "modbus_tcp",
       {{"tcp_host", "10.1.1.1"}, {"tcp_unit_id", "4"}, {"tcp_coil", "258"}},
       "modbus://10.1.1.1:502 [unit 4, coil 258 → ON]",
       [](const LightRequest& r) {
         const auto frame = light::modbusTcpRequest(std::get<light::TcpControllerConfig>(r));
         // The bytes from offset 6 on start with unit 4, and coil 258 appears high byte first as
         // 0x01, 0x02 (258 = 0x0102).
         EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 6, frame.end()),
                   (std::vector<uint8_t>{4, 0x05, 0x01, 0x02, 0xFF, 0x00}));
       }},
      {"Modbus TCP unit out of range falls back",
       "modbus_tcp",
       {{"tcp_host", "h"}, {"tcp_unit_id", "300"}},
       "modbus://h:502 [unit 1, coil 0 → ON]",
       nullptr},
      {"raw ASCII line",
       "modbus_tcp",
       {{"tcp_host", "h"},
        {"tcp_protocol", "raw_ascii"},
        {"tcp_coil", "5"},
        {"tcp_command", "SET {channel},{state}\\r"}},
       "tcp://h:502 → SET 5,1\\r",
       [](const LightRequest& r) {
         // The preview shows the typed \r escape as text, but the line sent ends in a real
         // carriage return.
         EXPECT_EQ(light::rawAsciiLine(std::get<light::TcpControllerConfig>(r)), "SET 5,1\r");
       }},
      {"serial Modbus RTU",
       "serial_relay",
       {{"serial_port", "/dev/ttyUSB0"}, {"serial_unit_id", "2"}},
       "/dev/ttyUSB0 @ 9600 [Modbus RTU unit 2, coil 0 → ON]",
       [](const LightRequest& r) {
         const auto& serial = std::get<light::SerialRelayConfig>(r);
         EXPECT_EQ(serial.frame, light::modbusRtuFrame(2, 0, true));
       }},
      {"serial LCUS channel 0 switches relay 1",
       "serial_relay",
       {{"serial_port", "COM3"}, {"serial_protocol", "lcus"}, {"serial_channel", "0"}, {"serial_baud", "19200"}},
       "COM3 @ 19200 [LCUS ch 1 → ON]",
       [](const LightRequest& r) {
         // The stored channel is "0", yet the preview reads ch 1, as the case's name states.
         EXPECT_EQ(std::get<light::SerialRelayConfig>(r).frame, (std::vector<uint8_t>{0xA0, 0x01, 0x01, 0xA2}));
       }},
      {"serial ASCII line",
       "serial_relay",
       {{"serial_port", "COM4"},
        {"serial_protocol", "ascii"},
        {"serial_channel", "3"},
        {"serial_command", "AT+CH{channel}={state}\\r\\n"}},
       "COM4 @ 9600 → AT+CH3=1\\r\\n",
       [](const LightRequest& r) {
         const auto& frame = std::get<light::SerialRelayConfig>(r).frame;
         EXPECT_EQ(std::string(frame.begin(), frame.end()), "AT+CH3=1\r\n");
       }},
      {"Tuya goes through the cloud's signed API",
       "tuya",
       {{"device_id", "d"}, {"access_key", "a"}, {"secret_key", "s"}, {"region", "us"}},
       std::nullopt,
       [](const LightRequest& r) { EXPECT_EQ(std::get<light::TuyaConfig>(r).baseUrl, light::kTuyaUnitedStatesUrl); }},
  };
  // Every case must store a configuration and build a non-empty request. Its preview must equal
  // both that request's description and the expected text, which ties the preview to what a switch
  // would actually send.
  for (const Case& c : cases) {
    const LightDraft draft = draftWith(c.fields);
    const auto stored = lightConfigFromDraft(std::string(c.driver), draft);
    ASSERT_TRUE(stored) << c.name;
    auto request = light::buildLightRequest(c.driver, *stored, /*on=*/true);
    ASSERT_TRUE(request) << c.name << ": " << request.error();
    ASSERT_TRUE(*request) << c.name;
    EXPECT_EQ(lightPreview(std::string(c.driver), draft), light::describeLightRequest(**request)) << c.name;
    EXPECT_EQ(lightPreview(std::string(c.driver), draft), c.preview) << c.name;
    if (c.request) c.request(**request);
  }
}

// Refused configurations preview nothing, as a switch would send nothing.
TEST(LightForm, ARefusedConfigurationPreviewsNothing) {
  // Each configuration still stores, since lightConfigFromDraft checks nothing, but the builder
  // refuses it. The serial port " " trims to an empty name.
  const std::pair<const char*, Json> refused[] = {
      {"http_relay", {{"url", "ftp://x"}}},
      {"mqtt", {{"broker", "b:70000"}, {"topic", "t"}}},
      {"modbus_tcp", {{"tcp_host", "tcp://"}}},
      {"serial_relay", {{"serial_port", " "}}},
  };
  for (const auto& [driver, fields] : refused) {
    const auto stored = lightConfigFromDraft(std::string(driver), draftWith(fields));
    ASSERT_TRUE(stored);
    // The builder's own refusal is asserted, so the preview's none comes from that refusal and not
    // from the form.
    EXPECT_FALSE(light::buildLightRequest(driver, *stored, true)) << driver;
    EXPECT_EQ(lightPreview(std::string(driver), draftWith(fields)), std::nullopt) << driver;
  }
}

// Each case compares the whole draft: the after draft with only the moved members replaced. Any
// other member that changed would fail the comparison.
TEST(LightForm, AChangedChoiceBringsItsDefaultsAlong) {
  struct Case {
    const char* name;
    Json before;
    Json after;
    Json moved;  // members of `after` the core changes
  } cases[] = {
      {"Shelly counts relays from 0",
       {{"preset", "generic"}, {"pin", "1"}},
       {{"preset", "shelly"}, {"pin", "1"}},
       {{"pin", "0"}}},
      {"back from Shelly", {{"preset", "shelly"}, {"pin", "0"}}, {{"preset", "tasmota"}, {"pin", "0"}}, {{"pin", "1"}}},
      {"a typed pin stays",
       {{"preset", "generic"}, {"pin", "4"}},
       {{"preset", "shelly"}, {"pin", "4"}},
       Json::object()},
      {"TLS port",
       {{"use_tls", false}, {"mqtt_port", "1883"}},
       {{"use_tls", true}, {"mqtt_port", "1883"}},
       {{"mqtt_port", "8883"}}},
      {"plain port",
       {{"use_tls", true}, {"mqtt_port", "8883"}},
       {{"use_tls", false}, {"mqtt_port", "8883"}},
       {{"mqtt_port", "1883"}}},
      {"a typed broker port stays",
       {{"use_tls", false}, {"mqtt_port", "1884"}},
       {{"use_tls", true}, {"mqtt_port", "1884"}},
       Json::object()},
      {"raw ASCII port",
       {{"tcp_protocol", "modbus_tcp"}, {"tcp_port", "502"}},
       {{"tcp_protocol", "raw_ascii"}, {"tcp_port", "502"}},
       {{"tcp_port", "4196"}}},
      {"Modbus TCP port",
       {{"tcp_protocol", "raw_ascii"}, {"tcp_port", "4196"}},
       {{"tcp_protocol", "modbus_tcp"}, {"tcp_port", "4196"}},
       {{"tcp_port", "502"}}},
      {"LCUS channel",
       {{"serial_protocol", "modbus_rtu"}, {"serial_channel", "0"}},
       {{"serial_protocol", "lcus"}, {"serial_channel", "0"}},
       {{"serial_channel", "1"}}},
      {"Modbus RTU channel",
       {{"serial_protocol", "ascii"}, {"serial_channel", "1"}},
       {{"serial_protocol", "modbus_rtu"}, {"serial_channel", "1"}},
       {{"serial_channel", "0"}}},
      {"no choice changed: a typed default stays",
       {{"preset", "shelly"}, {"pin", "0"}},
       {{"preset", "shelly"}, {"pin", "1"}},
       Json::object()},
  };
  for (const Case& c : cases) {
    Json expected = draftWith(c.after).toJson();
    for (const auto& [k, v] : c.moved.items()) expected[k] = v;
    EXPECT_EQ(followChoiceDefaults(draftWith(c.before), draftWith(c.after)).toJson(), expected) << c.name;
  }
  // With every choice flipped away from its default, each placeholder takes the other value of its
  // pair.
  EXPECT_EQ(lightDefaults(draftWith(
                {{"preset", "shelly"}, {"use_tls", true}, {"tcp_protocol", "raw_ascii"}, {"serial_protocol", "lcus"}})),
            (Json{{"pin", "0"}, {"mqtt_port", "8883"}, {"tcp_port", "4196"}, {"serial_channel", "1"}}));
}

}  // namespace
}  // namespace kivora
