// Two connected pseudo-terminals made by socat: the driver opens one end
// like a serial port, the test reads the bytes at the other end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // From now on the other end plays a Modbus RTU device on a thread of its
  // own: it reads each eight-byte command and repeats it (a device that
  // switched), refuses it with exception 0x02, or stays silent. read() is
  // not used meanwhile.
  enum class Answer { Echo, Exception, Silent };
  void answerModbus(Answer answer);
  // The commands the device read, in order.
  std::vector<std::vector<uint8_t>> commands() const;

 private:
  void serveModbus(Answer answer);

  TempDir dir_;
  std::string portName_;
  std::unique_ptr<ChildProcess> socat_;
  int peerFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread device_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> commands_;
};

}  // namespace kivora::peers
