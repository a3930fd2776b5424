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

#include "core/light/light_request.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

using light::isLightDriver;
using light::kLightDrivers;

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

// The draft after an edit, with the defaults that follow a choice: a field
// still holding the default of the choice before takes the default of the
// new one (the relay pin with the Shelly preset, the MQTT port with TLS, the
// TCP port with the raw ASCII protocol, the serial channel with Modbus RTU).
LightDraft followChoiceDefaults(const LightDraft& before, LightDraft after);

// What a blank field of these choices stands for, by the page's names (pin,
// mqtt_port, tcp_port, serial_channel): the form shows them as placeholders.
Json lightDefaults(const LightDraft& draft);

// The form's fields for a stored configuration: anything but a JSON object
// reads as empty, giving every default; numbers and booleans read as their
// text, nested values as their JSON text.
LightDraft lightDraftFromConfig(const std::optional<std::string>& config);

// The configuration text stored for the chosen driver, or none without one
// (or with an unknown driver).
std::optional<std::string> lightConfigFromDraft(const std::optional<std::string>& driver, const LightDraft& draft);

// The dictionary key of the sentence that tells a failed switch of the
// light of {table} by its kind (a light_fault code; any other reads as a
// switch that failed for a reason of its own).
const char* lightFaultKey(const std::string& code);

// The key of what the form refuses in these fields for the chosen driver, or
// null: a relay pin that is not a whole number 0 or more (a switch would
// quietly take the preset's default and switch another relay).
const char* lightDraftRefusal(const std::optional<std::string>& driver, const LightDraft& draft);

// What switching on will send, for the operator to check: the request a
// switch builds from the stored configuration these fields make, described
// (describeLightRequest); none when there is nothing to show, or when the
// configuration would be refused.
std::optional<std::string> lightPreview(const std::optional<std::string>& driver, const LightDraft& draft);

// Trims what JavaScript's String.prototype.trim removes: ASCII white space,
// NBSP, U+FEFF, the Unicode space separators and U+2028/U+2029 (not U+0085).
std::string trimFormText(const std::string& text);

// A number as JavaScript's String(n) writes it (4196 → "4196", 0.5 → "0.5",
// 1e21 → "1e+21").
std::string jsNumberText(double n);

}  // namespace kivora
