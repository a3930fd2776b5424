/*
 * Blocking TCP over POSIX sockets. resolveFirst keeps the first getaddrinfo result;
 * TcpSocket::connect starts a non-blocking connect, waits with poll up to the limit, then makes
 * the socket blocking again; setTimeouts bounds each later send and recv through SO_SNDTIMEO and
 * SO_RCVTIMEO. writeAll and readExact loop until every byte has moved, so a time-out surfaces as
 * EAGAIN or EWOULDBLOCK and reads "operation timed out". Each failure goes through osError, which
 * pairs a light_fault code with the text. TcpSocket alone owns its descriptor: moves hand it over
 * and leave -1 behind, and close or the destructor release it.
 */
#include "light/tcp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kivora::light {

std::string osErrorText(int error) {
  // A recv that times out under SO_RCVTIMEO fails with EAGAIN, so it reads the same as ETIMEDOUT.
  if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT) return "operation timed out";
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? std::string(text) : "error " + std::to_string(error);
}

const char* osFaultCode(int error) {
  switch (error) {
    case ECONNREFUSED:
    case ECONNRESET: return light_fault::kRefused;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // On systems where the two are equal, a second case label with the same value would not
    // compile.
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return light_fault::kTimeout;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case ENOENT:
    case ENODEV:
    case ENXIO: return light_fault::kUnreachable;
    default: return "";
  }
}

Error osError(int error) { return fail(osFaultCode(error), osErrorText(error)); }

// `out` is filled only on success; `failure` holds either the resolver's text or noAddress for an
// empty list.
bool resolveFirst(const std::string& host, uint16_t port, ResolvedAddress& out, ResolveFailure& failure) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the resolver's code.
    failure.error = rc == EAI_SYSTEM ? osErrorText(errno) : gai_strerror(rc);
    return false;
  }
  if (list == nullptr) {
    failure.noAddress = true;
    return false;
  }
  // Only the first entry is kept; sockaddr_storage is large enough for an address of any family.
  std::memcpy(&out.address, list->ai_addr, list->ai_addrlen);
  out.length = list->ai_addrlen;
  freeaddrinfo(list);
  return true;
}

TcpSocket::~TcpSocket() {
  close();
}

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  // Guards self-move, which would otherwise close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<TcpSocket> TcpSocket::connect(const ResolvedAddress& address, int timeoutMillis) {
  // Non-blocking, so connect returns EINPROGRESS at once and the wait is bounded by this call's
  // own limit.
  int fd = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return osError(errno);
  TcpSocket socket(fd);
  // Small request and answer packets: send each at once.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    if (errno != EINPROGRESS) return osError(errno);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // `left` rounds down, so less than one millisecond remaining counts as expired, and poll is
      // never given zero or a negative wait.
      if (left.count() <= 0) return fail(light_fault::kTimeout, "connection timed out");
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      // The deadline is fixed, so after an interruption poll waits only for the remainder: a 300
      // ms limit interrupted after 120 ms resumes with about 180.
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return osError(errno);
      if (ready == 0) return fail(light_fault::kTimeout, "connection timed out");
      break;
    }
    // Writability only says the attempt finished; SO_ERROR tells whether it succeeded, so
    // ECONNREFUSED becomes "Connection refused" under kRefused.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return osError(errno);
    if (error != 0) return osError(error);
  }
  int flags = fcntl(fd, F_GETFL);
  // Later sends and recvs block, each bounded by setTimeouts.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return osError(errno);
  return socket;
}

bool TcpSocket::setTimeouts(int timeoutMillis) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs.
  tv.tv_sec = timeoutMillis / 1000;
  tv.tv_usec = (timeoutMillis % 1000) * 1000;
  bool ok = setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  // The send limit is set even when the receive limit failed; either failure gives false.
  ok = setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 && ok;
  return ok;
}

Status TcpSocket::writeAll(const void* data, size_t size) {
  auto bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE, which would end
    // the process.
    ssize_t n = ::send(fd_, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError(errno);
    if (n == 0) return fail("failed to write whole buffer");
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return okStatus();
}

Status TcpSocket::readExact(void* data, size_t size) {
  auto bytes = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd_, bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError(errno);
    // recv returns zero when the peer closed its side before `size` bytes came.
    if (n == 0) return fail("connection closed before the whole answer arrived");
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return okStatus();
}

}  // namespace kivora::light
