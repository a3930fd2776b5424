// kivora-cloud as a child process on a free loopback port, for tests and the
// benchmark: started with --listen 127.0.0.1:0, its port read from the
// "listening on" line, its log kept in a file the test can read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kivora::cloud::testing {

class CloudProcess {
 public:
  // Starts the service on `dataDir` with `extraArgs`; throws when it does not
  // report its port within 30 s.
  CloudProcess(const std::string& dataDir, std::vector<std::string> extraArgs = {});
  ~CloudProcess();
  CloudProcess(const CloudProcess&) = delete;
  CloudProcess& operator=(const CloudProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The service's log so far (standard error).
  std::string log() const;
  // SIGTERM, then waits for the exit; returns the exit code (-1 when killed).
  int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL, no chance to clean up.
  void kill();

 private:
  int wait(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string logPath_;
};

}  // namespace kivora::cloud::testing
