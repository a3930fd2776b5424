// Blocking TCP for the device exchanges: resolve, connect within a limit, and
// reads and writes that each give up after a limit. Errors are the operating
// system's description of the fault.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform/light_bridge.h"
#include "core/util/result.h"

namespace kivora::light {

// The first address the resolver gives for host and port. `error` says which
// step failed: resolution itself, or a resolution without any address.
struct ResolvedAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};
struct ResolveFailure {
  bool noAddress = false;
  std::string error;
};
bool resolveFirst(const std::string& host, uint16_t port, ResolvedAddress& out, ResolveFailure& failure);

class TcpSocket {
 public:
  TcpSocket() = default;
  ~TcpSocket();
  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects within `timeoutMillis`; the socket is blocking afterwards.
  static Result<TcpSocket> connect(const ResolvedAddress& address, int timeoutMillis);
  // Limits each later read and write; false when the system refused.
  bool setTimeouts(int timeoutMillis);
  Status writeAll(const void* data, size_t size);
  // Reads exactly `size` bytes; a closed connection or time-out is an error.
  Status readExact(void* data, size_t size);
  int fd() const { return fd_; }
  void close();

 private:
  explicit TcpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The description of an errno value; time-outs read "operation timed out".
std::string osErrorText(int error);
// The kind of fault an errno value is (light_fault codes), empty when none fits.
const char* osFaultCode(int error);
// The failure an errno value reports: its description under its kind.
Error osError(int error);

}  // namespace kivora::light
