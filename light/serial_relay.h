// Serial relay modules: writes the frame core/light/serial_relay_request.h
// builds (a Modbus RTU coil write, an LCUS command or an ASCII line) to the
// port; it is never answered.
#pragma once

#include "core/light/serial_relay_request.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "light/light_settings.h"

namespace kivora::light {

// The blocking exchange: open, write, flush, close.
Status runSerialRelay(const SerialRelayConfig& config, const LightSettings& settings);

Status switchSerialRelay(const Json& config, bool on, const LightSettings& settings);

}  // namespace kivora::light
