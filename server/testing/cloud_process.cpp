/*
 * Starts the service binary as a child with posix_spawn, with its standard output on a pipe and
 * its standard error in a log file named after the data directory, and reads its port from the
 * first output line. terminate and kill both end in wait. wait waits for the exit on a pidfd,
 * sends SIGKILL once the timeout passes, reaps the child and clears pid_, so the destructor
 * signals only a child that is still running.
 */
#include "server/testing/cloud_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kivora::cloud::testing {

CloudProcess::CloudProcess(const std::string& dataDir, std::vector<std::string> extraArgs)
    : logPath_(dataDir + ".log") {
  int fds[2];
  // O_CLOEXEC keeps the pipe and log out of the child, except for the copies that dup2 below puts
  // on 1 and 2, which do not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) throw std::runtime_error("cannot open " + logPath_);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  std::vector<std::string> args = {KIVORA_CLOUD_PATH, "--listen", "127.0.0.1:0", "--data", dataDir};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(logFd);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start kivora-cloud");
  }
  // Read the "listening on 127.0.0.1:PORT" line, with a deadline.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Each 200 ms poll lets the loop recheck the 30 s deadline; a timed-out or interrupted poll
    // just loops.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  const size_t at = out.find(prefix);
  if (at == std::string::npos) {
    kill();
    throw std::runtime_error("kivora-cloud did not start: " + log());
  }
  port_ = static_cast<uint16_t>(std::stoi(out.substr(at + prefix.size())));
}

CloudProcess::~CloudProcess() {
  if (pid_ > 0) terminate();
}

std::string CloudProcess::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CloudProcess::wait(std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when the child exits: wait on it, no polling.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // If pidfd_open fails, nothing waits: the child is checked once and killed if it is still
  // running.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // A child ended by a signal, including the SIGKILL above, reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int CloudProcess::terminate(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return wait(timeout);
}

void CloudProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // kill goes through wait so that the child is reaped and pid_ is cleared.
  wait(std::chrono::seconds(10));
}

}  // namespace kivora::cloud::testing
