// A small HTTP/1.1 server on 127.0.0.1 for relay boards and the Tuya cloud:
// each request is recorded and answered by a handler, one connection per
// request, each on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivora::peers {

struct HttpExchange {
  std::string method;
  std::string target;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;
  bool has(const std::string& header) const { return headers.count(header) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpPeer {
 public:
  using Handler = std::function<HttpAnswer(const HttpExchange&)>;
  explicit HttpPeer(Handler handler);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  std::vector<HttpExchange> requests() const;
  bool waitForRequests(size_t count, int timeoutMillis = 10000);

 private:
  void serve();
  void serveConnection(int fd);

  Handler handler_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HttpExchange> requests_;
  // The connections' threads; those that ended are joined as new ones come,
  // so a long run (a benchmark) does not keep thousands of ended threads.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace kivora::peers
