// The stock Socket.IO 4 server from npm (tests/peers/node/socket_io_server.js)
// as a child process, with the lines it printed so far. For tests compiled
// with KIVORA_NODE_PEERS_DIR (core tests that include tests/peers/ get it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/peers/process.h"

namespace kivora::peers {

class SocketIoPeer {
 public:
  // Starts the server with `args` (see the script) and waits for its port;
  // port() is 0 when it did not come up.
  explicit SocketIoPeer(std::vector<std::string> args) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv = {"node", std::string(KIVORA_NODE_PEERS_DIR) + "/socket_io_server.js"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv);
    std::string line;
    if (!process_->waitForLine(ChildProcess::Stream::Out, "listening ", 20s, &line)) return;
    port_ = std::stoi(line.substr(line.find(' ') + 1));
  }
  int port() const { return port_; }
  void stop() { process_->stop(); }
  // Reads what the server printed meanwhile, waiting at most a millisecond
  // for more (readLine counts whole milliseconds left, so it is given two).
  void pump() {
    using namespace std::chrono_literals;
    while (auto line = process_->readLine(ChildProcess::Stream::Out, 2ms)) lines.push_back(*line);
  }
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool printed(const std::string& part) const { return count(part) > 0; }
  std::vector<std::string> lines;

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace kivora::peers
