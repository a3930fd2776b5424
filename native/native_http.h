// The core's HttpClient on the native hosts: libcurl transfers on one network
// thread of the client's own (a curl multi handle woken by new requests, never
// by a timer), each completion posted back to the core's io_context.
//
// TLS is verified against the system's certificate authorities; SSL_CERT_FILE
// and SSL_CERT_DIR, when set, name the authorities instead (as for OpenSSL's
// own tools). Redirects are followed (up to 10, http and https only); the
// time-out covers the whole exchange, redirects included.
#pragma once

#include <memory>

#include "core/platform/http_client.h"

namespace boost::asio {
class io_context;
}

namespace kivora::native {

class NativeHttpClient final : public HttpClient {
 public:
  // `io` is run by the core's thread; completions are posted to it. While a
  // request is outstanding the io_context counts it as work, so a loop that
  // runs until it has nothing left waits for the answer.
  explicit NativeHttpClient(boost::asio::io_context& io);
  // Aborts the transfers still running; their completions never run (nor do
  // those already posted but not yet run). Destroy on the core's thread,
  // before the io_context.
  ~NativeHttpClient() override;
  NativeHttpClient(const NativeHttpClient&) = delete;
  NativeHttpClient& operator=(const NativeHttpClient&) = delete;

  // Error texts (status 0): "timed out after {ms} ms" (timedOut set),
  // "connect failed: {detail}", "TLS failed: {detail}", "too many redirects",
  // "response too large", "invalid address", "invalid header", "unsupported
  // method: {method}", "request failed: {detail}". None carries the path,
  // query or a header value (curl's detail may name the host).
  void send(HttpRequest request, Done done) override;

 private:
  struct Core;
  struct Network;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Network> network_;
};

}  // namespace kivora::native
