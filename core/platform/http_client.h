// HTTP requests for the cloud service's REST API. Natively libcurl on a worker
// pool; in the browser fetch. Bodies are text (JSON for the service).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kivora {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  // Absolute http:// or https:// address, query included and sent as given
  // (nothing here encodes or re-encodes it).
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent for POST; "Content-Type: application/json" unless a header says otherwise
  int64_t timeoutMillis = 20'000;  // the whole exchange, connect included
};

struct HttpResponse {
  // The HTTP status of the final answer (redirects followed); 0 when no answer
  // arrived (network failure, time-out, bad address).
  int status = 0;
  std::string body;
  // Empty when an answer arrived; otherwise one line of English text
  // ("timed out after 20000 ms", "connect failed: ...").
  std::string error;
  bool timedOut = false;

  bool ok() const { return error.empty() && status >= 200 && status < 300; }
};

class HttpClient {
 public:
  using Done = std::function<void(HttpResponse)>;
  virtual ~HttpClient() = default;
  // Starts the exchange and returns at once. `done` runs exactly once, on the
  // core's thread, never from inside send() itself; a transport failure comes
  // as a response with status 0 and `error` set, never as an exception.
  // REQUIRES: called on the core's thread.
  virtual void send(HttpRequest request, Done done) = 0;
};

}  // namespace kivora
