/*
 * Starts the local cloud service for a data folder, or joins one already running there. ensure()
 * takes start.lock for the whole start and a shared users.lock for the object's lifetime. If
 * something already answers on the listen address, it joins it or treats it as foreign, checking
 * the pid file against /proc. Otherwise it spawns the program with its output in a log and waits
 * until it answers. The destructor stops the service only when no other holder of users.lock
 * remains. startBuiltInCloud() derives the options from the configuration.
 */
#include "native/built_in_cloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/cloud/api_client.h"
#include "native/native_platform.h"

extern char** environ;

namespace kivora::native {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Looks first beside the running program, then in a sibling "server" folder; a candidate must be a
// regular file this process may execute.
std::string cloudProgramBeside(const std::string& program) {
  std::error_code ec;
  const fs::path dir = fs::path(program).parent_path();
  for (const fs::path& candidate : {dir / kCloudProgramName, dir.parent_path() / "server" / kCloudProgramName}) {
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

namespace {

// Something accepts connections at "HOST:PORT" (or "[HOST]:PORT").
bool answers(const std::string& listen) {
  // rfind finds the port separator even in a bracketed IPv6 host: "[::1]:8080" gives host "[::1]",
  // then "::1", and port 8080.
  const size_t colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.c_str() + colon + 1);
  const bool v6 = host.size() > 2 && host.front() == '[';
  if (v6) host = host.substr(1, host.size() - 2);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    length = sizeof *a;
  }
  // Non-blocking connect: a pending connect is waited on with poll, and its outcome is read from
  // SO_ERROR.
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (!ok && errno == EINPROGRESS) {
    // Loopback answers at once or refuses at once; a second is plenty.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process `pid` is a kivora-cloud serving `dataDir`: its program's name
// and its arguments say so. Guards every signal against a reused number.
bool isOurService(pid_t pid, const std::string& dataDir) {
  if (pid <= 0) return false;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  std::string exe = fs::read_symlink(proc / "exe", ec).filename().string();
  if (ec) return false;
  // A package upgrade replaces the file under a running service.
  if (const size_t deleted = exe.find(" (deleted)"); deleted != std::string::npos) exe.resize(deleted);
  if (exe != kCloudProgramName) return false;
  const std::string cmdline = readText(proc / "cmdline");
  // cmdline separates arguments with NUL, so "--data", NUL, dir, NUL matches only that exact
  // argument pair, not a longer folder path that merely begins with dir.
  return cmdline.find(std::string("--data") + '\0' + dataDir + '\0') != std::string::npos;
}

pid_t readPid(const fs::path& file) {
  const std::string text = readText(file);
  // Anything but digits and newlines gives -1, which isOurService rejects; a file of just a
  // newline gives 0, which is rejected too.
  if (text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(text.c_str()));
}

// Written to a ".part" file and renamed over the target, so a reader sees either the old pid or
// the whole new one.
Status writePid(const fs::path& file, pid_t pid) {
  const fs::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << pid << "\n";
    if (!out.flush()) return fail("could not write " + part.string());
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) return fail("could not write " + file.string() + ": " + ec.message());
  return okStatus();
}

int openLock(const fs::path& file) { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

bool gone(pid_t pid, bool child) {
  // For a child, waitpid with WNOHANG both detects the exit and reaps it.
  if (child) return ::waitpid(pid, nullptr, WNOHANG) == pid;
  // ESRCH means no such process. Any other kill failure counts as still running.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // Ended, waiting for its parent to collect it.
  const std::string stat = readText(fs::path("/proc") / std::to_string(pid) / "stat");
  // The state letter follows the last ')' because the command name inside the parentheses may
  // contain one. An unreadable stat file counts as gone.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Checks `done` every 50 ms until it holds or the deadline passes.
template <typename Done>
bool waitFor(Clock::duration limit, Done done) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Holds start.lock for one start or stop.
class StartLock {
 public:
  // flock blocks until this holder alone has start.lock; closing the descriptor releases it.
  explicit StartLock(const fs::path& dir) : fd_(openLock(dir / "start.lock")) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<BuiltInCloud>> BuiltInCloud::ensure(const BuiltInCloudOptions& options) {
  const fs::path dir = options.dataDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("could not create the service's folder " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);

  std::unique_ptr<BuiltInCloud> cloud(new BuiltInCloud());
  cloud->dataDir_ = dir.string();
  cloud->log_ = (dir / "kivora-cloud.log").string();
  cloud->program_ = options.program;

  StartLock start(dir);
  if (!start.held()) return fail("could not open " + (dir / "start.lock").string() + ": " + std::strerror(errno));
  // Every program using the service holds users.lock shared; the destructor's non-blocking
  // exclusive attempt succeeds only for the last one.
  cloud->usersFd_ = openLock(dir / "users.lock");
  if (cloud->usersFd_ < 0 || ::flock(cloud->usersFd_, LOCK_SH) != 0)
    return fail("could not lock " + (dir / "users.lock").string() + ": " + std::strerror(errno));

  const fs::path pidFile = dir / "kivora-cloud.pid";
  // Something answering with a pid file naming our service is joined. Anything else is foreign:
  // the users lock is dropped, and the destructor then returns early and never signals it.
  if (answers(options.listen)) {
    const pid_t running = readPid(pidFile);
    if (isOurService(running, cloud->dataDir_)) {
      cloud->how_ = How::Joined;
      cloud->pid_ = running;
    } else {
      cloud->how_ = How::Foreign;
      ::close(cloud->usersFd_);
      cloud->usersFd_ = -1;
    }
    return cloud;
  }
  // Reached only when nothing answers, so a missing program is an error only when a start is
  // actually needed.
  if (options.program.empty())
    return fail(
        "kivora-cloud was not found beside the program; install it there or set the service address "
        "with \"kivora-billiard config server URL\"");

  // Opened in append mode, so each start adds to the same log.
  const int logFd = ::open(cloud->log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return fail("could not open " + cloud->log_ + ": " + std::strerror(errno));
  std::vector<std::string> args = {options.program, "--listen", options.listen, "--data", cloud->dataDir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin is /dev/null, and stdout and stderr both go to the log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a Ctrl-C meant for this program does not reach a
  // service that other programs may still use. Default signal handling and
  // nothing blocked, whatever this program set up.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(logFd);
  if (rc != 0) return fail("could not start " + options.program + ": " + std::strerror(rc));
  cloud->how_ = How::Started;
  cloud->pid_ = pid;
  cloud->child_ = true;
  // On failure the returned error drops `cloud`, and its destructor stops the child just started.
  if (auto written = writePid(pidFile, pid); !written) return written.takeError();

  int exitStatus = 0;
  bool exited = false;
  const bool up = waitFor(options.wait, [&] {
    // Reaps the child if it exits during the wait, so an early crash ends the wait at once.
    if (::waitpid(pid, &exitStatus, WNOHANG) == pid) exited = true;
    return exited || answers(options.listen);
  });
  if (up && !exited) return cloud;
  const std::string why =
      exited ? "exited at start" +
                   (WIFEXITED(exitStatus) ? " with status " + std::to_string(WEXITSTATUS(exitStatus)) : std::string())
             : "did not answer within " + std::to_string(options.wait.count() / 1000) + " s";
  // An exited child is already reaped, so the destructor must not signal its pid.
  if (exited) cloud->pid_ = -1;
  // The destructor stops what did start (this program holds it alone or
  // with programs that will find it not answering either).
  return fail("the built-in service (" + options.program + " on " + options.listen + ") " + why + "; see " +
              cloud->log_);
}

BuiltInCloud::~BuiltInCloud() {
  if (usersFd_ < 0) return;
  {
    // Taken before testing users.lock, so no start can join between that test and the stop.
    StartLock start(dataDir_);
    // Alone on users.lock: no other program uses the service.
    const bool last = ::flock(usersFd_, LOCK_EX | LOCK_NB) == 0;
    const fs::path pidFile = fs::path(dataDir_) / "kivora-cloud.pid";
    // A child is known to be ours; for a joined service the pid is checked again, in case the
    // number was reused.
    if (last && pid_ > 0 && (child_ || isOurService(pid_, dataDir_))) {
      ::kill(pid_, SIGTERM);
      // It finishes the answers under way and closes its database.
      if (!waitFor(std::chrono::seconds(15), [&] { return gone(pid_, child_); })) {
        ::kill(pid_, SIGKILL);
        // Reaps the child after SIGKILL so no zombie stays behind.
        if (child_) ::waitpid(pid_, nullptr, 0);
      }
      // The pid file is removed only while it still names the process stopped here.
      if (readPid(pidFile) == pid_) {
        std::error_code ec;
        fs::remove(pidFile, ec);
      }
    }
  }
  ::close(usersFd_);
}

Result<std::unique_ptr<BuiltInCloud>> startBuiltInCloud(std::string* status) {
  if (status) status->clear();
  const char* autostart = std::getenv(kCloudAutostartVariable);
  // Setting the autostart variable to "0" returns success with a null pointer: no service is
  // started or joined.
  if (autostart && std::string(autostart) == "0") return std::unique_ptr<BuiltInCloud>();
  auto config = configDir();
  if (!config) return config.takeError();
  FileKeyValueStore kv(*config);
  const std::string base = serviceBaseUrl(kv);
  auto listen = thisMachineListenAddress(base);
  // No address on this machine for the configured service URL also returns a null pointer, without
  // error.
  if (!listen) return std::unique_ptr<BuiltInCloud>();
  auto data = dataDir();
  if (!data) return data.takeError();

  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  BuiltInCloudOptions options;
  options.listen = *listen;
  // If /proc/self/exe cannot be read, the program stays empty, and ensure() then succeeds only
  // when something already answers.
  options.program = ec ? std::string() : cloudProgramBeside(self.string());
  options.dataDir = (fs::path(*data) / "cloud").string();
  auto cloud = BuiltInCloud::ensure(options);
  if (!cloud) return cloud;
  if (status) {
    switch ((*cloud)->how()) {
      case BuiltInCloud::How::Started:
        *status = "started the built-in service on " + *listen + " (data in " + options.dataDir + ", log " +
                  (*cloud)->logPath() + ")";
        break;
      case BuiltInCloud::How::Joined:
        *status = "using the built-in service on " + *listen + " (data in " + options.dataDir + ")";
        break;
      case BuiltInCloud::How::Foreign: *status = "a service answers on " + *listen + "; using it"; break;
    }
  }
  return cloud;
}

}  // namespace kivora::native
