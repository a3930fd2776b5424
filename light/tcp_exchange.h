// One device exchange over TCP as data: where to connect, then the bytes to
// write and the answers to read and check, each step with the words its
// failure is reported in. The same exchange runs two ways with the same
// results and the same error texts: blocking on the calling thread (the
// command line, the bridge's workers), or asynchronously on an Asio
// io_context, so that the bridge can switch a relay from the core's own
// thread without handing the command to another thread and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/util/result.h"
#include "light/light_settings.h"
#include "light/tcp_socket.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kivora::light {

struct TcpStep {
  enum class Kind { Write, Read };
  Kind kind = Kind::Write;
  // Write: the bytes sent.
  std::vector<uint8_t> bytes;
  // Read: exactly this many bytes, then `check` (when set) on them.
  size_t size = 0;
  std::function<Status(const uint8_t*)> check;
  // Put before the transport's description of a failure of this step.
  std::string failurePrefix;
  // A failure of this step ends the exchange as a success (a courtesy
  // packet, the unchecked rest of an answer).
  bool optional = false;

  static TcpStep write(std::vector<uint8_t> bytes, std::string failurePrefix, bool optional = false);
  static TcpStep read(size_t size, std::string failurePrefix, std::function<Status(const uint8_t*)> check = {},
                      bool optional = false);
};

struct TcpExchange {
  std::string host;
  uint16_t port = 0;
  // "<notFoundPrefix><host>:<port>" when the name resolves to no address.
  std::string notFoundPrefix;
  // Put before the resolver's and the connection's error texts.
  std::string resolvePrefix;
  std::string connectPrefix;
  std::vector<TcpStep> steps;
};

// Resolves and connects (each within the settings' limit) with the
// exchange's error texts; the socket has its read and write limits set.
Result<TcpSocket> connectForExchange(const TcpExchange& exchange, const LightSettings& settings);

// A connected byte stream as the steps see it.
struct ByteStream {
  std::function<Status(const uint8_t*, size_t)> write;
  std::function<Status(uint8_t*, size_t)> readExact;
};
Status runTcpSteps(const std::vector<TcpStep>& steps, const ByteStream& stream);

// The blocking run: connect, the steps, close.
Status runTcpExchange(const TcpExchange& exchange, const LightSettings& settings);

// True when `host` is an IPv4 or IPv6 address in digits: connecting to it
// needs no name resolution, which could block.
bool isNumericHost(const std::string& host);

// The asynchronous run on `io` for a host in digits (see isNumericHost): the
// connection, each write and each read are limited as in the blocking run,
// and `done` is called once, on the io_context's thread, with the same
// status the blocking run would give. Never calls `done` before returning.
void startTcpExchange(boost::asio::io_context& io, TcpExchange exchange, const LightSettings& settings,
                      std::function<void(Status)> done);

}  // namespace kivora::light
