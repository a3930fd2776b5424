// A scripted TCP peer on 127.0.0.1: records the bytes of every connection and
// answers with fixed bytes once the received bytes satisfy a condition, or
// never answers at all. Stands in for controllers and brokers that misbehave.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivora::peers {

// A listening socket on 127.0.0.1 with a free port.
int listenLoopback(uint16_t& port);
// A port that was free a moment ago (for programs that bind it themselves).
uint16_t freeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port.
bool canConnect(uint16_t port);

class ScriptedTcpPeer {
 public:
  struct Script {
    // The answer is sent once this holds for the bytes received so far; never
    // when it is empty.
    std::function<bool(const std::string&)> ready;
    std::string reply;
    // Close right after answering instead of waiting for the client to close.
    bool closeAfterReply = false;
  };

  explicit ScriptedTcpPeer(Script script);
  ~ScriptedTcpPeer();
  ScriptedTcpPeer(const ScriptedTcpPeer&) = delete;
  ScriptedTcpPeer& operator=(const ScriptedTcpPeer&) = delete;

  uint16_t port() const { return port_; }
  // Waits until `count` connections have ended.
  bool waitForConnections(size_t count, int timeoutMillis = 10000);
  // The bytes of each ended connection, in order.
  std::vector<std::string> received() const;
  size_t accepted() const { return accepted_.load(); }

  // A condition: at least `count` bytes received.
  static std::function<bool(const std::string&)> afterBytes(size_t count);

 private:
  void serve();
  void serveConnection(int fd);

  Script script_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace kivora::peers
