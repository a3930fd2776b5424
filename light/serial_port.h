// A serial port held for one command: opened raw with a line speed, 8 data
// bits, no parity, one stop bit and no flow control; written within a time
// limit, drained and closed. The port listing comes from libserialport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace kivora::light {

class SerialPort {
 public:
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&&) = delete;
  SerialPort(const SerialPort&) = delete;

  // Errors are the system's description of the fault.
  static Result<SerialPort> open(const std::string& name, uint32_t baudRate);
  // Writes all bytes, giving up when the port takes none for `timeoutMillis`.
  Status write(const uint8_t* data, size_t size, int timeoutMillis);
  // Waits until the bytes have left the port.
  Status flush();
  // Drops what arrived before now (an answer nobody waited for).
  void discardInput();
  // Reads exactly `size` bytes, giving up when the whole answer has not
  // come `timeoutMillis` after the call (a light_fault time-out).
  Status readExact(uint8_t* data, size_t size, int timeoutMillis);

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The names of the system's serial ports, in the order the system gives them.
Result<std::vector<std::string>> listSerialPortNames();

// Sets a line speed that has no standard constant (Linux only); 0 on success,
// else an errno value.
int setCustomBaudRate(int fd, uint32_t baudRate);

}  // namespace kivora::light
