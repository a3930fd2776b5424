// Two connected pseudo-terminals made by socat: the driver opens one end
// like a serial port, the test reads the bytes at the other end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/process.h"
#include "tests/peers/temp_dir.h"

namespace kivora::peers {

class SerialPair {
 public:
  SerialPair();
  ~SerialPair();
  SerialPair(const SerialPair&) = delete;
  SerialPair& operator=(const SerialPair&) = delete;

  // The end a driver opens.
  const std::string& portName() const { return portName_; }
  // Reads exactly `count` bytes from the other end; fewer at the deadline.
  std::vector<uint8_t> read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The output speed the port end was last set to, in bits per second.
  unsigned speed() const;

 private:
  TempDir dir_;
  std::string portName_;
  std::unique_ptr<ChildProcess> socat_;
  int peerFd_ = -1;
};

}  // namespace kivora::peers
