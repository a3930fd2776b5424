// A real Modbus TCP server (libmodbus) on 127.0.0.1 with a bank of coils that
// tests read back. Serves one connection at a time, any unit identifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kivora::peers {

class ModbusTcpPeer {
 public:
  explicit ModbusTcpPeer(int coils = 512);
  ~ModbusTcpPeer();
  ModbusTcpPeer(const ModbusTcpPeer&) = delete;
  ModbusTcpPeer& operator=(const ModbusTcpPeer&) = delete;

  uint16_t port() const { return port_; }
  bool coil(int address) const;
  void setCoil(int address, bool on);
  size_t requestsServed() const { return served_.load(); }

 private:
  void serve();

  void* ctx_ = nullptr;      // modbus_t*
  void* mapping_ = nullptr;  // modbus_mapping_t*
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<size_t> served_{0};
  mutable std::mutex mutex_;
  std::thread thread_;
};

}  // namespace kivora::peers
