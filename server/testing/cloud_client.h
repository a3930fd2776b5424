// A plain HTTP and Socket.IO client of kivora-cloud for tests and the
// benchmark (blocking, one connection per request).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/util/json.h"

namespace kivora::cloud::testing {

struct HttpAnswer {
  int status = 0;  // 0: the connection failed or was reset before an answer
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Sends one request to 127.0.0.1:port; `headers` are added as given.
HttpAnswer httpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {});

class CloudClient {
 public:
  explicit CloudClient(uint16_t port) : port_(port) {}
  HttpAnswer post(const std::string& path, const Json& body, const std::string& accessToken = {}) const;
  HttpAnswer get(const std::string& pathAndQuery, const std::string& accessToken = {}) const;
  // Registers a hall (verification off) and returns the sign-in result.
  Json registerHall(const std::string& email, const std::string& password = "correct horse",
                    const std::string& hall = "Hall") const;

 private:
  uint16_t port_;
};

// A Socket.IO client over a WebSocket on namespace "/sync", driven by hand.
class LiveClient {
 public:
  explicit LiveClient(uint16_t port);
  ~LiveClient();
  // Connects to "/sync" and emits "join_business" with the token, asking for
  // the service's acknowledgement; returns once it came (the socket is then in
  // the hall's room and hears every later push), false when it did not come
  // within `timeout`.
  bool join(const std::string& accessToken, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text frame, answering pings on the way; nullopt at the deadline
  // or when the connection closed.
  std::optional<std::string> next(std::chrono::milliseconds timeout);
  // The data of the next "sync:update", skipping other frames.
  std::optional<Json> nextUpdate(std::chrono::milliseconds timeout);
  void sendRaw(const std::string& frame);
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivora::cloud::testing
