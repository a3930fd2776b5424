/*
 * Reads a table's stored light configuration into a LightDraft that carries every driver's fields
 * at once, and writes a draft back as the configuration text for one chosen driver. It also
 * derives the placeholders, refusals and one-line preview the form shows. Reading parses the
 * stored JSON into a flat map of member texts (storedTexts) and seeds each field from it or from
 * its default. Writing trims and defaults the chosen driver's fields in a fixed member order and
 * serializes them with writeJs, which orders keys and writes numbers the JavaScript way.
 * textFields is the one name-to-member list that toJson and fromJson both walk, and lightPreview
 * runs the refusal check, builds the configuration and hands it to the light drivers' own request
 * builder.
 */
#include "core/floor/light_form.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "core/light/light_config.h"
#include "core/platform/light_bridge.h"

namespace kivora {

namespace {

// --- text helpers

// The code point starting at `i`, and its length; -1 for a byte that starts none.
std::pair<int32_t, size_t> decodeAt(const std::string& s, size_t i) {
  // Requires i < s.size(). The lead byte gives the length: 0xxxxxxx is one byte, 110xxxxx two,
  // 1110xxxx three, 11110xxx four. Any other byte (a stray continuation byte or 0xF8 and up) gets
  // length 0 and is reported as -1 with length 1, so callers step over exactly one byte.
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {-1, 1};
  // The lead byte's payload bits, to which each continuation byte adds six. Example: "\xC2\xA0"
  // gives (0xC2 & 0x1F) << 6 | (0xA0 & 0x3F) = 0xA0, the no-break space.
  int32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // A following byte that is not 10xxxxxx breaks the sequence, and the lead byte then counts as
    // one undecodable byte.
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// The code points trimFormText removes: tab through carriage return, space, NBSP, U+1680, U+2000
// to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF. U+0085 and the zero-width space
// U+200B are not in the set, so they stay.
bool isJsSpace(int32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

// `s` blank after trimming: the default, else the trimmed text.
std::string orDefault(const std::string& s, const char* fallback) {
  // Trimming comes first, so "  " gives the fallback while " 5 " gives "5".
  std::string t = trimFormText(s);
  return t.empty() ? std::string(fallback) : t;
}

// Case-insensitive (ASCII) prefix test.
bool startsWithNoCase(const std::string& s, std::string_view prefix) {
  // Only s is folded to lower case, so the prefix must be written in small letters.
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool hasTlsScheme(const std::string& s) {
  return startsWithNoCase(s, "mqtts://") || startsWithNoCase(s, "ssl://") || startsWithNoCase(s, "tls://");
}

// --- JSON text as the page's JSON.stringify writes it

std::string stringText(const std::string& s) { return dumpSafe(Json(s)); }

// An object key JavaScript counts as an array index: such keys come first, in
// numeric order, when it writes an object.
std::optional<uint32_t> arrayIndex(const std::string& key) {
  // Accepts "0" but not "01" (leading zero) and no more than ten digits, so v cannot overflow
  // uint64_t. 4294967295 (2^32 - 1) is rejected, which leaves the indices 0 to 4294967294.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v >= 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Writes JSON the way JSON.stringify would. Non-finite numbers and binary values become null, and
// every number kind goes through jsNumberText, so 3.0 is written "3" and 1e21 "1e+21".
void writeJs(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // Integers are read as double too, so they share the JavaScript number form.
      const double n = j.get<double>();
      out += std::isfinite(n) ? jsNumberText(n) : "null";
      return;
    }
    case Json::value_t::string: out += stringText(j.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ',';
        first = false;
        writeJs(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Object members are written in two passes. Keys that count as array indices come first in
      // numeric order, then the other keys in the object's own iteration order. The exact
      // stored-text tests show this order is the insertion order, and lightConfigFromDraft's fixed
      // member order depends on it.
      std::vector<std::pair<uint32_t, const std::string*>> indexed;
      std::vector<const std::string*> named;
      for (const auto& [key, value] : j.items()) {
        (void)value;
        // The stored pointers point into j, which outlives both vectors.
        if (auto index = arrayIndex(key))
          indexed.emplace_back(*index, &key);
        else
          named.push_back(&key);
      }
      std::sort(indexed.begin(), indexed.end());
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key) {
        if (!first) out += ',';
        first = false;
        out += stringText(key);
        out += ':';
        // Each value is looked up again by its key, because only key pointers were kept.
        writeJs(j.at(key), out);
      };
      for (const auto& [index, key] : indexed) member(*key);
      for (const auto* key : named) member(*key);
      out += '}';
      return;
    }
    case Json::value_t::binary: out += "null"; return;
  }
}

// The stored configuration's members as texts; anything but an object counts as empty.
std::map<std::string, std::string> storedTexts(const std::optional<std::string>& config) {
  // Null members are skipped, so their field keeps its default (unit_id: null reads as "1").
  // Strings are kept verbatim, booleans become "true" or "false", numbers go through jsNumberText
  // (4196 gives "4196"), and arrays and objects become their JSON text.
  std::map<std::string, std::string> out;
  if (!config || config->empty()) return out;
  // Parsing runs with exceptions off, so bad text gives a discarded value; that value, like any
  // non-object, yields the empty map.
  const Json parsed = Json::parse(*config, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return out;
  for (const auto& [key, value] : parsed.items()) {
    if (value.is_null()) continue;
    if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else if (value.is_boolean()) {
      out[key] = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      out[key] = jsNumberText(value.get<double>());
    } else {
      std::string text;
      writeJs(value, text);
      out[key] = std::move(text);
    }
  }
  return out;
}

// The draft's text members by the page's names.
using TextField = std::string LightDraft::*;
// The single list pairing page names with draft members. toJson and fromJson both walk it, so a
// field added here is both sent and accepted. use_tls is a boolean, so it is handled beside the
// list and not in it.
const std::vector<std::pair<const char*, TextField>>& textFields() {
  static const std::vector<std::pair<const char*, TextField>> fields = {
      {"preset", &LightDraft::preset},
      {"method", &LightDraft::method},
      {"url", &LightDraft::url},
      {"pin", &LightDraft::pin},
      {"template", &LightDraft::templateText},
      {"auth_header", &LightDraft::authHeader},
      {"body", &LightDraft::body},
      {"device_id", &LightDraft::deviceId},
      {"access_key", &LightDraft::accessKey},
      {"secret_key", &LightDraft::secretKey},
      {"region", &LightDraft::region},
      {"switch_code", &LightDraft::switchCode},
      {"broker", &LightDraft::broker},
      {"mqtt_port", &LightDraft::mqttPort},
      {"topic", &LightDraft::topic},
      {"username", &LightDraft::username},
      {"password", &LightDraft::password},
      {"payload_on", &LightDraft::payloadOn},
      {"payload_off", &LightDraft::payloadOff},
      {"tcp_protocol", &LightDraft::tcpProtocol},
      {"tcp_host", &LightDraft::tcpHost},
      {"tcp_port", &LightDraft::tcpPort},
      {"tcp_unit_id", &LightDraft::tcpUnitId},
      {"tcp_coil", &LightDraft::tcpCoil},
      {"tcp_command", &LightDraft::tcpCommand},
      {"serial_protocol", &LightDraft::serialProtocol},
      {"serial_port", &LightDraft::serialPort},
      {"serial_baud", &LightDraft::serialBaud},
      {"serial_unit_id", &LightDraft::serialUnitId},
      {"serial_channel", &LightDraft::serialChannel},
      {"serial_command", &LightDraft::serialCommand},
  };
  return fields;
}

}  // namespace

std::string trimFormText(const std::string& text) {
  size_t begin = 0, end = text.size();
  // Forward scan: drop white-space code points from the front, and stop at the first other or
  // undecodable one.
  while (begin < end) {
    auto [cp, len] = decodeAt(text, begin);
    if (cp < 0 || !isJsSpace(cp)) break;
    begin += len;
  }
  while (end > begin) {
    // Step back over at most three continuation bytes to reach the lead byte of the last code
    // point. It is trimmed only if it decodes to a space that ends exactly at end. Example:
    // "x\xE2\x80\xA9" steps back to index 1 and decodes U+2029 of length 3, 1 + 3 == 4, so the
    // trim gives "x". A lone trailing "\xA0" fails to decode and stays.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto [cp, len] = decodeAt(text, start);
    if (cp < 0 || start + len != end || !isJsSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string jsNumberText(double n) {
  // NaN and the infinities take JavaScript's texts, and both zeros (including -0) give "0", before
  // the digit search below.
  if (std::isnan(n)) return "NaN";
  if (std::isinf(n)) return n < 0 ? "-Infinity" : "Infinity";
  if (n == 0) return "0";
  std::string sign = n < 0 ? "-" : "";
  // The fewest significant digits that read back as n, correctly rounded
  // (d.ddde±x); std::to_chars for doubles is not in every standard library
  // this core builds with.
  char buf[64];
  // Precision p gives p + 1 significant digits, so at most 17 are tried. 0.5 stops at "5e-01",
  // while 0.1 + 0.2 needs all 17: "3.0000000000000004e-01".
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, std::fabs(n));
    if (std::strtod(buf, nullptr) == std::fabs(n)) break;
  }
  const std::string sci(buf);
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)  // the digits, whatever decimal point the C locale writes
    if (sci[i] >= '0' && sci[i] <= '9') digits += sci[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());
  const int point = std::stoi(sci.substr(e + 1)) + 1;  // n = 0.digits × 10^point
  // Integer layout. 4196 has k = 4 and point = 4, giving "4196". 1e20 has k = 1 and point = 21,
  // giving "1" and twenty zeros. 1e21 has point 22 and falls through to the exponent form.
  if (k <= point && point <= 21) return sign + digits + std::string(static_cast<size_t>(point - k), '0');
  // The point falls inside the digits: 123.456 has digits "123456" and point 3, giving "123.456".
  if (0 < point && point <= 21)
    return sign + digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  // Small fractions down to 1e-6: 0.000001 has digits "1" and point -5, giving "0." then five
  // zeros then "1". 1.5e-7 has point -6 and goes on to the exponent form.
  if (-6 < point && point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  // Exponent form: 1.5e-7 gives mantissa "1.5" and exp -7, so "1.5e-7". 1e21 gives "1e+21", always
  // with a sign after e.
  const int exp = point - 1;
  std::string mantissa = k == 1 ? digits : digits.substr(0, 1) + "." + digits.substr(1);
  return sign + mantissa + "e" + (exp < 0 ? "-" : "+") + std::to_string(exp < 0 ? -exp : exp);
}

// Members follow textFields' order, with use_tls inserted right after mqtt_port among the MQTT
// fields.
Json LightDraft::toJson() const {
  Json j = Json::object();
  for (const auto& [name, field] : textFields()) {
    j[name] = this->*field;
    if (std::string_view(name) == "mqtt_port") j["use_tls"] = useTls;
  }
  return j;
}

// An absent member keeps the LightDraft member default, the first member of the wrong kind fails
// the whole draft with its name in the message, and keys outside the list are never looked at.
Result<LightDraft> LightDraft::fromJson(const Json& j) {
  if (!j.is_object()) return fail("light draft: must be an object");
  LightDraft d;
  for (const auto& [name, field] : textFields()) {
    auto it = j.find(name);
    if (it == j.end()) continue;
    if (!it->is_string()) return fail(std::string("light draft: \"") + name + "\" must be a string");
    d.*field = it->get<std::string>();
  }
  if (auto it = j.find("use_tls"); it != j.end()) {
    if (!it->is_boolean()) return fail("light draft: \"use_tls\" must be a boolean");
    d.useTls = it->get<bool>();
  }
  return d;
}

namespace {

// The defaults a blank field stands for under the draft's choices.
const char* pinDefault(const LightDraft& d) { return d.preset == "shelly" ? "0" : "1"; }
// These default pairs must match the literal "other default" arguments in followChoiceDefaults and
// the fallbacks in lightDraftFromConfig. A value changed in one place has to change in all three.
const char* mqttPortDefault(const LightDraft& d) { return d.useTls ? "8883" : "1883"; }
const char* tcpPortDefault(const LightDraft& d) { return d.tcpProtocol == "raw_ascii" ? "4196" : "502"; }
const char* serialChannelDefault(const LightDraft& d) { return d.serialProtocol == "modbus_rtu" ? "0" : "1"; }

// The field keeps what was typed unless it held the other choice's default.
void follow(std::string& field, const char* otherDefault, const char* thisDefault) {
  // The comparison is untrimmed, so " 1" counts as typed and stays.
  if (field == otherDefault) field = thisDefault;
}

}  // namespace

// Only a choice that differs between before and after moves its field. The "other" default is the
// one the choice had before the edit. Example: generic to shelly with pin "1" gives pin "0", but
// pin "4" stays.
LightDraft followChoiceDefaults(const LightDraft& before, LightDraft after) {
  // Each choice has two defaults for its field; a field holding the other
  // choice's default takes this one's.
  if (after.preset != before.preset) {
    const bool shelly = after.preset == "shelly";  // any other preset counts its relays from 1
    follow(after.pin, shelly ? "1" : "0", pinDefault(after));
  }
  // Turning TLS on turns port "1883" into "8883", and turning it off turns "8883" back into
  // "1883".
  if (after.useTls != before.useTls) follow(after.mqttPort, after.useTls ? "1883" : "8883", mqttPortDefault(after));
  if (after.tcpProtocol != before.tcpProtocol)
    follow(after.tcpPort, after.tcpProtocol == "raw_ascii" ? "502" : "4196", tcpPortDefault(after));
  if (after.serialProtocol != before.serialProtocol)
    follow(after.serialChannel, after.serialProtocol == "modbus_rtu" ? "1" : "0", serialChannelDefault(after));
  return after;
}

// Uses the page's field names, the same names toJson writes.
Json lightDefaults(const LightDraft& d) {
  return Json{{"pin", pinDefault(d)},
              {"mqtt_port", mqttPortDefault(d)},
              {"tcp_port", tcpPortDefault(d)},
              {"serial_channel", serialChannelDefault(d)}};
}

// Every driver's fields come from one flat map, so members shared by name seed several drivers at
// once. "port" fills both mqttPort and tcpPort, "host" fills tcpHost, and it fills broker when no
// broker is stored. get returns a pointer so that an absent member can be told from an empty one.
LightDraft lightDraftFromConfig(const std::optional<std::string>& config) {
  const auto s = storedTexts(config);
  auto get = [&](const char* k) -> const std::string* {
    auto it = s.find(k);
    return it == s.end() ? nullptr : &it->second;
  };
  auto text = [&](const char* k, const char* fallback) {
    const std::string* v = get(k);
    return v ? *v : std::string(fallback);
  };
  const std::string* protocol = get("protocol");
  // Compared as text, so a stored boolean true and a stored string "true" both turn TLS on.
  const bool tlsOn = text("use_tls", "") == "true";
  LightDraft d;
  d.preset = text("preset", "");
  // An empty stored preset or method falls back like an absent one. Other fields keep a stored
  // empty text as it is.
  if (d.preset.empty()) d.preset = "generic";
  d.method = text("method", "");
  if (d.method.empty()) d.method = "GET";
  d.url = text("url", "");
  d.pin = text("pin", d.preset == "shelly" ? "0" : "1");
  d.templateText = text("template", "");
  d.authHeader = text("auth_header", "");
  d.body = text("body", "");
  d.deviceId = text("device_id", "");
  d.accessKey = text("access_key", "");
  d.secretKey = text("secret_key", "");
  d.region = text("region", "eu");
  d.switchCode = text("switch_code", "switch_1");
  d.broker = get("broker") ? *get("broker") : text("host", "");
  // The port default follows the stored use_tls only, not a TLS scheme in the broker.
  d.mqttPort = text("port", tlsOn ? "8883" : "1883");
  d.useTls = tlsOn || hasTlsScheme(text("broker", ""));
  d.topic = text("topic", "");
  d.username = text("username", "");
  d.password = text("password", "");
  d.payloadOn = text("payload_on", "ON");
  d.payloadOff = text("payload_off", "OFF");
  // One "protocol" member chooses both protocols: raw_ascii selects it for TCP, while lcus or
  // ascii select it for serial. Any other value leaves modbus_tcp and modbus_rtu.
  const bool rawAscii = protocol && *protocol == "raw_ascii";
  d.tcpProtocol = rawAscii ? "raw_ascii" : "modbus_tcp";
  d.tcpHost = text("host", "");
  d.tcpPort = text("port", rawAscii ? "4196" : "502");
  d.tcpUnitId = text("unit_id", "1");
  d.tcpCoil = text("coil", "0");
  d.tcpCommand = text("command", "");
  d.serialProtocol = protocol && (*protocol == "lcus" || *protocol == "ascii") ? *protocol : "modbus_rtu";
  d.serialPort = text("port_name", "");
  d.serialBaud = text("baud_rate", "9600");
  d.serialUnitId = text("unit_id", "1");
  // The channel default follows the stored protocol text, not the resolved serialProtocol. A
  // stored raw_ascii therefore gives serial protocol modbus_rtu with channel "1".
  d.serialChannel = text("channel", !protocol || *protocol == "modbus_rtu" ? "0" : "1");
  d.serialCommand = text("command", "");
  return d;
}

// Writes only the chosen driver's members, in a fixed order. Free-text fields are trimmed and
// blank fields with a default take it, while choice fields (preset, method, region, protocols) and
// the password are written as held. use_tls is written as the text "true" or "false". No value is
// checked here; refusals come from lightDraftRefusal and the request builder.
std::optional<std::string> lightConfigFromDraft(const std::optional<std::string>& driver, const LightDraft& d) {
  if (!driver || !isLightDriver(*driver)) return std::nullopt;
  Json c = Json::object();
  if (*driver == "http_relay") {
    c["preset"] = d.preset;
    c["url"] = trimFormText(d.url);
    c["pin"] = orDefault(d.pin, pinDefault(d));
    // Only the custom preset stores a method and template. auth_header and body are left out when
    // they are blank after trimming.
    if (d.preset == "custom") {
      c["method"] = d.method;
      c["template"] = trimFormText(d.templateText);
      if (auto auth = trimFormText(d.authHeader); !auth.empty()) c["auth_header"] = auth;
      if (auto body = trimFormText(d.body); !body.empty()) c["body"] = body;
    }
  } else if (*driver == "tuya") {
    c["device_id"] = trimFormText(d.deviceId);
    c["access_key"] = trimFormText(d.accessKey);
    c["secret_key"] = trimFormText(d.secretKey);
    c["region"] = d.region;
    c["switch_code"] = orDefault(d.switchCode, "switch_1");
  } else if (*driver == "mqtt") {
    c["broker"] = trimFormText(d.broker);
    c["port"] = orDefault(d.mqttPort, mqttPortDefault(d));
    c["use_tls"] = d.useTls ? "true" : "false";
    c["topic"] = trimFormText(d.topic);
    if (auto user = trimFormText(d.username); !user.empty()) c["username"] = user;
    // An empty password is left out entirely.
    if (!d.password.empty()) c["password"] = d.password;  // as typed
    c["payload_on"] = orDefault(d.payloadOn, "ON");
    c["payload_off"] = orDefault(d.payloadOff, "OFF");
  } else if (*driver == "modbus_tcp") {
    const bool raw = d.tcpProtocol == "raw_ascii";
    c["protocol"] = d.tcpProtocol;
    c["host"] = trimFormText(d.tcpHost);
    c["port"] = orDefault(d.tcpPort, tcpPortDefault(d));
    c["unit_id"] = orDefault(d.tcpUnitId, "1");
    c["coil"] = orDefault(d.tcpCoil, "0");
    // The command is stored only for raw_ascii, so one typed under modbus_tcp is dropped.
    if (raw) c["command"] = trimFormText(d.tcpCommand);
  } else {  // serial_relay
    c["protocol"] = d.serialProtocol;
    c["port_name"] = trimFormText(d.serialPort);
    c["baud_rate"] = orDefault(d.serialBaud, "9600");
    c["unit_id"] = orDefault(d.serialUnitId, "1");
    c["channel"] = orDefault(d.serialChannel, serialChannelDefault(d));
    // The command is stored only for the ascii protocol.
    if (d.serialProtocol == "ascii") c["command"] = trimFormText(d.serialCommand);
  }
  std::string out;
  // All values here are texts, and writeJs keeps the insertion order built above in the stored
  // text.
  writeJs(c, out);
  return out;
}

const char* lightFaultKey(const std::string& code) {
  static const std::pair<const char*, const char*> kinds[] = {
      {light_fault::kRefused, "billiard.light.fault.refused"},
      {light_fault::kTimeout, "billiard.light.fault.timeout"},
      {light_fault::kUnreachable, "billiard.light.fault.unreachable"},
      {light_fault::kHttpStatus, "billiard.light.fault.httpStatus"},
      {light_fault::kDeviceRefused, "billiard.light.fault.deviceRefused"},
  };
  // An exact match against the five known codes; any other code, including an empty one, gets the
  // "other" key.
  for (const auto& [kind, key] : kinds)
    if (code == kind) return key;
  return "billiard.light.fault.other";
}

const char* lightDraftRefusal(const std::optional<std::string>& driver, const LightDraft& d) {
  // Comparing optionals is false both for no driver and for any other driver, so only http_relay
  // pins are checked.
  if (driver != std::optional<std::string>("http_relay")) return nullptr;
  const std::string pin = trimFormText(d.pin);
  // A blank pin passes because it takes the preset's default when stored. A non-blank one must
  // parse with light::parseDecimal; the tests show "+07" passing.
  if (!pin.empty() && !light::parseDecimal(pin, UINT64_MAX)) return "billiard.error.relayPin";
  return nullptr;
}

std::optional<std::string> lightPreview(const std::optional<std::string>& driver, const LightDraft& d) {
  // A refused draft previews nothing, just as the form would refuse to store it.
  if (lightDraftRefusal(driver, d)) return std::nullopt;
  const auto config = lightConfigFromDraft(driver, d);
  if (!config) return std::nullopt;
  auto request = light::buildLightRequest(*driver, *config, /*on=*/true);
  // The build can fail (a configuration the driver refuses) or return an empty request, and either
  // gives none. A built request can still describe as none, as the Tuya test case shows.
  if (!request || !*request) return std::nullopt;
  return light::describeLightRequest(**request);
}

}  // namespace kivora
