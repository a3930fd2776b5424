// Serial relay modules: one Modbus RTU coil write, one LCUS four-byte command
// or one ASCII line. The configuration is read into the bytes a command
// writes; light/serial_relay.h writes them to the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::light {

enum class SerialProtocol { ModbusRtu, Lcus, Ascii };

struct SerialRelayConfig {
  std::string portName;
  SerialProtocol protocol = SerialProtocol::ModbusRtu;
  uint32_t baudRate = 9600;
  uint8_t unitId = 1;
  uint16_t channel = 0;
  std::optional<std::string> command;
  bool on = false;
  // The bytes to write, built with the configuration.
  std::vector<uint8_t> frame;
  // The answer that confirms the command: a Modbus RTU device echoes a coil
  // write (a broadcast to unit 0 gets none); empty when none comes.
  std::vector<uint8_t> expectedAnswer;
};

// A Modbus RTU exception answer (unit, function | 0x80, code, CRC) is this long.
inline constexpr size_t kModbusRtuExceptionSize = 5;

// Reads and checks the configuration and builds the frame.
Result<SerialRelayConfig> readSerialRelayConfig(const Json& config, bool on);

// CRC-16/MODBUS (reflected polynomial 0xA001, initial value 0xFFFF).
uint16_t crc16Modbus(const uint8_t* data, size_t size);
std::vector<uint8_t> modbusRtuFrame(uint8_t unitId, uint16_t coil, bool on);
std::vector<uint8_t> lcusFrame(uint16_t channel, bool on);

}  // namespace kivora::light
