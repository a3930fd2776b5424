/*
 * Reads a serial relay configuration and builds, once, both the bytes a command writes and the
 * answer that confirms it. readSerialRelayConfig picks the protocol and bounds the numeric
 * members. It then passes unit and channel to modbusRtuFrame or lcusFrame, or fills the ASCII
 * template. crc16Modbus supplies the RTU frame's trailing check.
 */
#include "core/light/serial_relay_request.h"

#include "core/light/light_config.h"

namespace kivora::light {

uint16_t crc16Modbus(const uint8_t* data, size_t size) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The CRC is reflected: each bit shifts right, and the result is XORed with 0xA001 when the
    // bit shifted out was 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::vector<uint8_t> modbusRtuFrame(uint8_t unitId, uint16_t coil, bool on) {
  std::vector<uint8_t> frame = {unitId,
                                0x05,
                                static_cast<uint8_t>(coil >> 8),
                                static_cast<uint8_t>(coil & 0xFF),
                                static_cast<uint8_t>(on ? 0xFF : 0x00),
                                0x00};
  const uint16_t crc = crc16Modbus(frame.data(), frame.size());
  // The CRC goes low byte first, unlike the big-endian coil bytes above it.
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

std::vector<uint8_t> lcusFrame(uint16_t channel, bool on) {
  // Channels 0 and 1, and anything above 255, all select relay 1. The checksum is the low byte of
  // the sum, so relay 2 on gives 0xA0 + 2 + 1 = 0xA3.
  const uint8_t relay = channel >= 2 && channel <= 255 ? static_cast<uint8_t>(channel) : 1;
  const uint8_t state = on ? 0x01 : 0x00;
  return {0xA0, relay, state, static_cast<uint8_t>((0xA0 + relay + state) & 0xFF)};
}

Result<SerialRelayConfig> readSerialRelayConfig(const Json& config, bool on) {
  SerialRelayConfig serial;
  serial.on = on;
  serial.portName = readText(config, "port_name");
  if (serial.portName.empty()) return fail("Serial port (e.g. COM3 or /dev/cu.usbserial) is required");

  const auto protocol = readRaw(config, "protocol");
  // Matched exactly, case and spaces included. Any other value, or no string, selects Modbus RTU.
  serial.protocol = protocol == std::optional<std::string>("ascii")  ? SerialProtocol::Ascii
                    : protocol == std::optional<std::string>("lcus") ? SerialProtocol::Lcus
                                                                     : SerialProtocol::ModbusRtu;
  const uint64_t baud = readCount(config, "baud_rate", 9600);
  serial.baudRate = baud <= UINT32_MAX ? static_cast<uint32_t>(baud) : 9600;
  const uint64_t unit = readCount(config, "unit_id", 1);
  serial.unitId = unit <= 255 ? static_cast<uint8_t>(unit) : 1;
  // The channel defaults to 0 (coil 0) for Modbus RTU and 1 otherwise. Values above 65535 become
  // 1.
  const uint64_t channel = readCount(config, "channel", serial.protocol == SerialProtocol::ModbusRtu ? 0 : 1);
  serial.channel = channel <= 65535 ? static_cast<uint16_t>(channel) : 1;

  std::string command = readText(config, "command");
  if (!command.empty()) serial.command = std::move(command);
  if (serial.protocol == SerialProtocol::Ascii && !serial.command)
    return fail("Serial ASCII command template is required");

  switch (serial.protocol) {
    case SerialProtocol::ModbusRtu:
      serial.frame = modbusRtuFrame(serial.unitId, serial.channel, on);
      // A Write Single Coil answer repeats the request byte for byte, so the frame itself is the
      // expected echo. Unit 0 is a broadcast and gets no echo.
      if (serial.unitId != 0) serial.expectedAnswer = serial.frame;
      break;
    case SerialProtocol::Lcus: serial.frame = lcusFrame(serial.channel, on); break;
    case SerialProtocol::Ascii: {
      const std::string line = decodeLineEscapes(renderTemplate(*serial.command, serial.channel, on));
      serial.frame.assign(line.begin(), line.end());
      break;
    }
  }
  return serial;
}

}  // namespace kivora::light
