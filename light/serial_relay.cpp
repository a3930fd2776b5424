#include "light/serial_relay.h"

#include "core/platform/light_bridge.h"
#include "light/serial_port.h"

namespace kivora::light {

namespace {

std::string hexByte(uint8_t b) {
  static const char* digits = "0123456789ABCDEF";
  return {digits[b >> 4], digits[b & 0x0F]};
}

// A Modbus RTU device answers a coil write with the same eight bytes, or
// refuses it with an exception answer; anything else is not a confirmation.
Status readModbusRtuAnswer(SerialPort& port, const SerialRelayConfig& config, int timeoutMillis) {
  const auto& expected = config.expectedAnswer;
  std::vector<uint8_t> answer(expected.size());
  const std::string unit = "unit " + std::to_string(config.unitId);
  auto head = port.readExact(answer.data(), kModbusRtuExceptionSize, timeoutMillis);
  if (!head) return prefixed("Modbus RTU: no answer from " + unit + ": ", head.takeError());
  if (answer[0] == expected[0] && answer[1] == (expected[1] | 0x80)) {
    const uint16_t crc = crc16Modbus(answer.data(), 3);
    if (answer[3] == (crc & 0xFF) && answer[4] == (crc >> 8))
      return fail(light_fault::kDeviceRefused, "Modbus RTU exception code 0x" + hexByte(answer[2]) + " from " + unit);
  }
  auto rest =
      port.readExact(answer.data() + kModbusRtuExceptionSize, answer.size() - kModbusRtuExceptionSize, timeoutMillis);
  if (!rest) return prefixed("Modbus RTU: incomplete answer from " + unit + ": ", rest.takeError());
  if (answer != expected) return fail("Modbus RTU: the answer does not repeat the command (" + unit + ")");
  return okStatus();
}

}  // namespace

Status runSerialRelay(const SerialRelayConfig& config, const LightSettings& settings) {
  auto opened = SerialPort::open(config.portName, config.baudRate);
  if (!opened) return prefixed("Failed to open " + config.portName + ": ", opened.takeError());
  SerialPort port = std::move(opened).value();
  if (!config.expectedAnswer.empty()) port.discardInput();
  auto written = port.write(config.frame.data(), config.frame.size(), settings.serialTimeoutMillis);
  if (!written) return prefixed("Serial write failed: ", written.takeError());
  // A device that answers can only answer what it received: its answer
  // shows the command went out, so only a command without one waits for the
  // bytes to leave before the port is closed.
  if (!config.expectedAnswer.empty()) return readModbusRtuAnswer(port, config, settings.serialTimeoutMillis);
  auto flushed = port.flush();
  if (!flushed) return prefixed("Serial flush failed: ", flushed.takeError());
  return okStatus();
}

Status switchSerialRelay(const Json& config, bool on, const LightSettings& settings) {
  auto serial = readSerialRelayConfig(config, on);
  if (!serial) return serial.takeError();
  return runSerialRelay(*serial, settings);
}

}  // namespace kivora::light
