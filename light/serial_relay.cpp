#include "light/serial_relay.h"

#include "light/serial_port.h"

namespace kivora::light {

Status runSerialRelay(const SerialRelayConfig& config, const LightSettings& settings) {
  auto opened = SerialPort::open(config.portName, config.baudRate);
  if (!opened) return fail("Failed to open " + config.portName + ": " + opened.error());
  SerialPort port = std::move(opened).value();
  auto written = port.write(config.frame.data(), config.frame.size(), settings.serialTimeoutMillis);
  if (!written) return fail("Serial write failed: " + written.error());
  auto flushed = port.flush();
  if (!flushed) return fail("Serial flush failed: " + flushed.error());
  return okStatus();
}

Status switchSerialRelay(const Json& config, bool on, const LightSettings& settings) {
  auto serial = readSerialRelayConfig(config, on);
  if (!serial) return serial.takeError();
  return runSerialRelay(*serial, settings);
}

}  // namespace kivora::light
