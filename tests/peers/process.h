// Child processes for tests and benchmarks: the CLI under test and real peers
// (mosquitto, mosquitto_sub, socat, openssl). Output is read with deadlines,
// never with sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kivora::peers {

// Extra environment entries: "NAME=value" sets, a bare "NAME" removes.
using EnvChanges = std::vector<std::string>;

struct CommandResult {
  int exitCode = -1;  // -1 when killed at the deadline or by a signal
  std::string out;
  std::string err;
};

// Runs a program to its end (killed at the deadline), feeding `input` on its
// standard input.
CommandResult runCommand(const std::vector<std::string>& argv, const EnvChanges& env = {},
                         const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A long-running child whose standard output or error is read line by line.
class ChildProcess {
 public:
  enum class Stream { Out, Err };
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line of the stream (without its newline); nothing at the
  // deadline or at the end of the stream.
  std::optional<std::string> readLine(Stream stream, std::chrono::milliseconds timeout);
  // Reads lines until one contains `needle`; false at the deadline.
  bool waitForLine(Stream stream, const std::string& needle, std::chrono::milliseconds timeout,
                   std::string* seen = nullptr);
  // Stops the child (SIGTERM, then SIGKILL) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
};

}  // namespace kivora::peers
