// The table-settings form's light section: the draft that holds every
// driver's fields at once, the stored configuration built from it, and the
// one-line preview of what switching on will send.
//
// The stored text is read back by older builds and by synced peers, so it is
// made exactly as they made it: members in a fixed order per driver, texts
// trimmed of JavaScript's white space, defaults for blank fields, numbers
// written the JavaScript way.
#pragma once

#include <optional>
#include <string>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

// The drivers a table's light may use, in the form's order.
inline constexpr const char* kLightDrivers[] = {"http_relay", "tuya", "mqtt", "modbus_tcp", "serial_relay"};
bool isLightDriver(const std::string& code);

struct LightDraft {
  std::string preset = "generic", method = "GET", url, pin = "1", templateText, authHeader, body;
  std::string deviceId, accessKey, secretKey, region = "eu", switchCode = "switch_1";
  std::string broker, mqttPort = "1883";
  bool useTls = false;
  std::string topic, username, password, payloadOn = "ON", payloadOff = "OFF";
  std::string tcpProtocol = "modbus_tcp", tcpHost, tcpPort = "502", tcpUnitId = "1", tcpCoil = "0", tcpCommand;
  std::string serialProtocol = "modbus_rtu", serialPort, serialBaud = "9600", serialUnitId = "1", serialChannel = "0",
              serialCommand;

  // The page's field names (preset, method, url, pin, template, auth_header,
  // body, device_id, …, serial_command; use_tls a boolean, the rest texts).
  Json toJson() const;
  // Members the page sends by those names; a missing one keeps its default,
  // one of the wrong kind is refused, unknown ones are ignored.
  static Result<LightDraft> fromJson(const Json& j);
};

// The form's fields for a stored configuration: anything but a JSON object
// reads as empty, giving every default; numbers and booleans read as their
// text, nested values as their JSON text.
LightDraft lightDraftFromConfig(const std::optional<std::string>& config);

// The configuration text stored for the chosen driver, or none without one
// (or with an unknown driver).
std::optional<std::string> lightConfigFromDraft(const std::optional<std::string>& driver, const LightDraft& draft);

// What switching on will send, for the operator to check; none when there is
// nothing to show.
std::optional<std::string> lightPreview(const std::optional<std::string>& driver, const LightDraft& draft);

// Trims what JavaScript's String.prototype.trim removes: ASCII white space,
// NBSP, U+FEFF, the Unicode space separators and U+2028/U+2029 (not U+0085).
std::string trimFormText(const std::string& text);

// A number as JavaScript's String(n) writes it (4196 → "4196", 0.5 → "0.5",
// 1e21 → "1e+21").
std::string jsNumberText(double n);

}  // namespace kivora
