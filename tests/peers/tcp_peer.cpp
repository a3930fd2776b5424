/*
 * Listens on a loopback port and serves connections one after another on a single thread. Each
 * connection's bytes are gathered until the client closes or the script closes after replying; the
 * reply goes out once, when the script's condition first holds. The bytes are stored in received_
 * when the connection ends, and changed_ wakes waitForConnections. A byte written to a pipe wakes
 * both poll loops, so the destructor can join the thread even while a connection is open.
 */
#include "tests/peers/tcp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kivora::peers {

int listenLoopback(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  // SO_REUSEADDR lets a port still in TIME_WAIT be bound again.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname reads the chosen one back into `port`.
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

uint16_t freeLoopbackPort() {
  uint16_t port = 0;
  close(listenLoopback(port));
  return port;
}

bool canConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::function<bool(const std::string&)> ScriptedTcpPeer::afterBytes(size_t count) {
  return [count](const std::string& received) { return received.size() >= count; };
}

ScriptedTcpPeer::ScriptedTcpPeer(Script script) : script_(std::move(script)) {
  listenFd_ = listenLoopback(port_);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

ScriptedTcpPeer::~ScriptedTcpPeer() {
  (void)!write(wakePipe_[1], "x", 1);
  thread_.join();
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

void ScriptedTcpPeer::serve() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends serving, checked before accepting.
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time; another client waits in the listen backlog until the
    // current one ends.
    ++accepted_;
    serveConnection(fd);
  }
}

void ScriptedTcpPeer::serveConnection(int fd) {
  std::string bytes;
  bool answered = false;
  bool stop = false;
  while (!stop) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;  // shutting down; keep the wake byte for serve()
    char chunk[4096];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
    // The condition sees all bytes so far, and the reply goes out at most once per connection.
    // With afterBytes(4), a client sending 2 and then 3 bytes gets the reply after the second
    // chunk.
    if (!answered && script_.ready && script_.ready(bytes)) {
      answered = true;
      (void)!send(fd, script_.reply.data(), script_.reply.size(), MSG_NOSIGNAL);
      if (script_.closeAfterReply) stop = true;
    }
  }
  // Bytes are recorded only once the connection ends, so received() and waitForConnections count
  // ended connections, including ones cut off by shutdown.
  close(fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(bytes));
  }
  changed_.notify_all();
}

bool ScriptedTcpPeer::waitForConnections(size_t count, int timeoutMillis) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wakeups and returns true at once if enough connections
  // have already ended.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMillis),
                           [&] { return received_.size() >= count; });
}

std::vector<std::string> ScriptedTcpPeer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

}  // namespace kivora::peers
