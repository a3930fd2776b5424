// Scripted stand-ins for the network seams: requests and connections are kept
// until the test answers them, so the order of events is the test's to choose.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/http_client.h"
#include "core/platform/web_socket.h"
#include "core/util/json.h"

namespace kivora::testing {

// Keeps every request with its completion; the test answers them in any order.
class FakeHttpClient : public HttpClient {
 public:
  struct Pending {
    HttpRequest request;
    Done done;
  };
  void send(HttpRequest request, Done done) override { pending.push_back({std::move(request), std::move(done)}); }

  // Answers the pending request at `index` (0: the oldest) with `response`.
  void answer(size_t index, HttpResponse response);
  // Answers the oldest pending request (or the one at `index`).
  void respond(int status, const std::string& body, size_t index = 0);
  void respondJson(int status, const Json& body, size_t index = 0) { respond(status, body.dump(), index); }
  void fail(const std::string& error, bool timedOut = false, size_t index = 0);
  // Header value of a request ("" when absent).
  static std::string header(const HttpRequest& request, const std::string& name);

  std::deque<Pending> pending;
  std::vector<HttpRequest> sent;  // every request answered so far, in answer order
};

// Connections stay closed until the test opens them; messages sent by the
// core are kept per connection.
class FakeWebSocket : public WebSocket {
 public:
  struct Connection;
  std::unique_ptr<WebSocketConnection> connect(const std::string& url, int64_t connectTimeoutMillis,
                                               WebSocketHandlers handlers) override;

  struct Connection {
    std::string url;
    int64_t connectTimeoutMillis = 0;
    WebSocketHandlers handlers;
    std::vector<std::string> sent;
    bool closedByClient = false;
    bool ended = false;
    void open() {
      if (!ended && handlers.onOpen) handlers.onOpen();
    }
    void deliver(const std::string& text) {
      if (!ended && handlers.onMessage) handlers.onMessage(text);
    }
    void drop(const std::string& reason = "connection lost") {
      if (ended) return;
      ended = true;
      if (handlers.onClose) handlers.onClose(reason);
    }
  };
  std::vector<std::shared_ptr<Connection>> connections;
  std::shared_ptr<Connection> last() { return connections.empty() ? nullptr : connections.back(); }
};

}  // namespace kivora::testing
