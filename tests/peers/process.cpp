/*
 * Starts child processes with posix_spawnp and a merged environment, wiring their standard streams
 * to close-on-exec pipes. runCommand feeds the input, then polls both output pipes until each
 * reaches end of file or the deadline passes, killing the child at the deadline and reaping it
 * either way. ChildProcess keeps the read ends of a long-running child's output and error pipes
 * and a buffer per stream, so readLine can hand out whole lines across calls and waitForLine
 * builds on it. stop() signals, reaps and closes, then leaves pid_ and both descriptors at -1, so
 * a second call, as from the destructor, does nothing.
 */
#include "tests/peers/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

// The parent's environment, which buildEnvironment copies before applying the changes.
extern char** environ;

namespace kivora::peers {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the order in which names first appear: the parent's names in environ order, then names new
// to the changes. A change with '=' replaces the whole entry, and a bare name erases it; an erased
// name stays in order but is skipped on output. Example: environ PATH=/bin, HOME=/h with changes
// {"HOME", "X=1"} gives [PATH=/bin, X=1].
std::vector<std::string> buildEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    // A name repeated in environ keeps its first position, but the last entry wins.
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  }
  for (const auto& change : changes) {
    auto eq = change.find('=');
    std::string name = change.substr(0, eq);
    if (eq == std::string::npos) {
      vars.erase(name);
      continue;
    }
    if (!vars.count(name)) order.push_back(name);
    vars[name] = change;
  }
  std::vector<std::string> out;
  for (const auto& name : order)
    if (vars.count(name)) out.push_back(vars[name]);
  return out;
}

// Spawns with the given pipe ends as standard input, output and error.
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A negative `in` makes the child read /dev/null instead of inheriting the parent's standard
  // input.
  if (in >= 0)
    posix_spawn_file_actions_adddup2(&actions, in, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipes are close-on-exec, but dup2 onto 0, 1 and 2 makes copies without that flag, so these
  // ends survive exec.
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> args;
  // posix_spawnp takes char* const[] but leaves the strings alone; argv must stay alive until the
  // call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // envStrings owns the storage that envp points into, so it must outlive the posix_spawnp call.
  auto envStrings = buildEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0] and reports failure as an errno value in its return
  // code, which is why rc goes to strerror.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Both ends are close-on-exec, so no child inherits pipe ends made for itself or for other
// children; a leaked write end would keep end of file from ever arriving.
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

// A child ended by a signal has no exit code and maps to -1.
int exitCodeOf(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const EnvChanges& env,
                         const std::string& input, std::chrono::milliseconds timeout) {
  int inPipe[2], outPipe[2], errPipe[2];
  makePipe(inPipe);
  makePipe(outPipe);
  makePipe(errPipe);
  pid_t pid = spawn(argv, env, inPipe[0], outPipe[1], errPipe[1]);
  // The parent closes the child's ends at once; until outPipe[1] and errPipe[1] are closed here,
  // reads would never see end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // The inputs used here are small: they fit the pipe at once.
  if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
  // Closing the write end gives the child end of file on its input, also when input is empty.
  close(inPipe[1]);

  CommandResult result;
  const auto deadline = Clock::now() + timeout;
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  bool killed = false;
  while (open[0] || open[1]) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // At the deadline the child is killed and any unread output is left behind; exitCode becomes
    // -1 below.
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2];
    int n = 0;
    // index maps each pollfd slot back to its stream, since closed streams are left out and slots
    // shift. Example: with output closed, p[0] is the error pipe and index[0] is 1.
    int index[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        index[n++] = i;
      }
    int ready = poll(p, static_cast<nfds_t>(n), static_cast<int>(left));
    // An interrupted poll retries with the time left recomputed.
    if (ready < 0 && errno == EINTR) continue;
    for (int k = 0; k < n; ++k) {
      // POLLHUP and POLLERR also lead to a read, so end of file shows up as a zero-byte read.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t got = read(p[k].fd, buffer, sizeof buffer);
      // End of file or a read error marks that stream closed.
      if (got <= 0)
        open[index[k]] = false;
      else
        sinks[index[k]]->append(buffer, static_cast<size_t>(got));
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  // waitpid is retried on EINTR; it reaps the child whether it exited or was killed.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = killed ? -1 : exitCodeOf(status);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env) {
  int outPipe[2], errPipe[2];
  makePipe(outPipe);
  makePipe(errPipe);
  // Standard input comes from /dev/null.
  pid_ = spawn(argv, env, -1, outPipe[1], errPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  stop();
}

// Hands out a complete line from the stream's buffer before reading more, so lines that arrived in
// one chunk come out one per call. After end of file the fd is closed and set to -1; later calls
// still drain buffered complete lines, and a trailing partial line without a newline is never
// returned.
std::optional<std::string> ChildProcess::readLine(Stream stream, std::chrono::milliseconds timeout) {
  int& fd = stream == Stream::Out ? outFd_ : errFd_;
  std::string& buffer = stream == Stream::Out ? outBuffer_ : errBuffer_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    if (fd < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // left is in whole milliseconds, so less than 1 ms remaining counts as expired.
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // ready == 0 is the deadline; other poll errors also end the call with nothing.
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = read(fd, chunk, sizeof chunk);
    // End of file or a read error closes the stream; the loop returns to look for a buffered
    // newline.
    if (got <= 0) {
      close(fd);
      fd = -1;
      continue;
    }
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

// Each readLine gets only the time left of the overall deadline. Every line read is consumed and,
// if `seen` is given, appended with its newline, so lines before the match are gone from the
// stream.
bool ChildProcess::waitForLine(Stream stream, const std::string& needle, std::chrono::milliseconds timeout,
                               std::string* seen) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto line = readLine(stream, left);
    if (!line) return false;
    if (seen) *seen += *line + "\n";
    if (line->find(needle) != std::string::npos) return true;
  }
}

// Polls waitpid with WNOHANG up to 200 times about 10 ms apart, roughly two seconds, before
// falling back to SIGKILL and a blocking wait.
void ChildProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // SIGTERM ends every peer used here promptly; SIGKILL is the backstop.
    for (int i = 0; i < 200; ++i) {
      pid_t rc = waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR, such as ECHILD, means there is nothing to reap, so pid_ is
      // dropped as well.
      if (rc == pid_ || (rc < 0 && errno != EINTR)) {
        pid_ = -1;
        break;
      }
      // poll with no descriptors serves as a 10 ms sleep.
      pollfd none{-1, 0, 0};
      poll(&none, 0, 10);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Descriptors that readLine already closed at end of file are -1 and skipped.
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  outFd_ = errFd_ = -1;
}

}  // namespace kivora::peers
