/*
 * A loopback HTTP server: the constructor opens a listening socket with listenLoopback and a wake
 * pipe, then runs serve() on a thread. serve() accepts connections and gives each its own thread
 * running serveConnection, which reads the head and body, calls the handler, records the exchange
 * under mutex_, wakes waitForRequests and writes one response before closing. A byte written to
 * the wake pipe makes every poll return, which is how the destructor stops the accept loop and any
 * connection still waiting for data.
 */
#include "tests/peers/http_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/peers/tcp_peer.h"

namespace kivora::peers {

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Strips spaces and tabs at both ends and CR at the end; "  gzip \r" gives "gzip", and all-blank
// text gives "".
std::string trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

}  // namespace

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenLoopback(port_);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer() {
  (void)!write(wakePipe_[1], "x", 1);
  thread_.join();
  // Joined only after thread_ ends, because serve is the only other code that changes
  // connections_.
  for (auto& c : connections_) c.thread.join();
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

std::string HttpPeer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpPeer::serve() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping wins over a connection that is waiting at the same time.
    if (p[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Ended threads are joined only when a new connection arrives; each ended flag is set after
    // serveConnection returns, so these joins do not wait long.
    std::erase_if(connections_, [](Connection& c) {
      if (!c.ended->load()) return false;
      c.thread.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, fd, ended] {
                              serveConnection(fd);
                              ended->store(true);
                            }),
                            ended});
  }
}

void HttpPeer::serveConnection(int fd) {
  std::string data;
  auto readMore = [&]() {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // poll has no timeout, so a client that sends nothing holds its thread until shutdown.
    if (poll(p, 2, -1) <= 0 || p[1].revents) return false;
    char chunk[4096];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    data.append(chunk, static_cast<size_t>(got));
    return true;
  };
  size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // A connection that closes before the blank line ends its head is dropped without calling the
    // handler or being recorded.
    if (!readMore()) {
      close(fd);
      return;
    }
  }
  HttpExchange exchange;
  std::string head = data.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // "POST /v1.0/token HTTP/1.1" gives method "POST" and target "/v1.0/token".
  auto sp1 = requestLine.find(' ');
  auto sp2 = requestLine.rfind(' ');
  exchange.method = requestLine.substr(0, sp1);
  exchange.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos)
      exchange.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    pos = next + 2;
  }
  size_t length = exchange.has("content-length") ? std::stoul(exchange.header("content-length")) : 0;
  // If the client closes early, the body is whatever arrived; bytes beyond Content-Length are
  // ignored.
  while (data.size() < headEnd + 4 + length) {
    if (!readMore()) break;
  }
  exchange.body = data.substr(headEnd + 4, length);

  // The handler runs on the connection thread outside the lock, and the exchange is recorded
  // before the response is sent.
  HttpAnswer answer = handler_(exchange);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(exchange);
  }
  changed_.notify_all();

  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Fixture\r\n";
  for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
  response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  response += answer.body;
  (void)!send(fd, response.data(), response.size(), MSG_NOSIGNAL);
  close(fd);
}

std::vector<HttpExchange> HttpPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpPeer::waitForRequests(size_t count, int timeoutMillis) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every request since construction; returns false if the count is not reached before the
  // timeout.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMillis),
                           [&] { return requests_.size() >= count; });
}

}  // namespace kivora::peers
