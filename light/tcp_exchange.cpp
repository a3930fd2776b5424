#include "light/tcp_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace kivora::light {

TcpStep TcpStep::write(std::vector<uint8_t> bytes, std::string failurePrefix, bool optional) {
  TcpStep step;
  step.kind = Kind::Write;
  step.bytes = std::move(bytes);
  step.failurePrefix = std::move(failurePrefix);
  step.optional = optional;
  return step;
}

TcpStep TcpStep::read(size_t size, std::string failurePrefix, std::function<Status(const uint8_t*)> check,
                      bool optional) {
  TcpStep step;
  step.kind = Kind::Read;
  step.size = size;
  step.check = std::move(check);
  step.failurePrefix = std::move(failurePrefix);
  step.optional = optional;
  return step;
}

Result<TcpSocket> connectForExchange(const TcpExchange& exchange, const LightSettings& settings) {
  ResolvedAddress address;
  ResolveFailure resolveFailure;
  if (!resolveFirst(exchange.host, exchange.port, address, resolveFailure)) {
    if (resolveFailure.noAddress)
      return fail(light_fault::kUnreachable,
                  exchange.notFoundPrefix + exchange.host + ":" + std::to_string(exchange.port));
    return fail(light_fault::kUnreachable, exchange.resolvePrefix + resolveFailure.error);
  }
  auto connected = TcpSocket::connect(address, settings.networkTimeoutMillis);
  if (!connected) return prefixed(exchange.connectPrefix, connected.takeError());
  TcpSocket socket = std::move(connected).value();
  socket.setTimeouts(settings.networkTimeoutMillis);  // without limits when refused
  return socket;
}

Status runTcpSteps(const std::vector<TcpStep>& steps, const ByteStream& stream) {
  std::vector<uint8_t> answer;
  for (const TcpStep& step : steps) {
    Status status = okStatus();
    if (step.kind == TcpStep::Kind::Write) {
      status = stream.write(step.bytes.data(), step.bytes.size());
    } else {
      answer.resize(step.size);
      status = stream.readExact(answer.data(), answer.size());
    }
    if (!status) {
      if (step.optional) return okStatus();
      return prefixed(step.failurePrefix, status.takeError());
    }
    if (step.kind == TcpStep::Kind::Read && step.check) {
      if (auto checked = step.check(answer.data()); !checked) return checked;
    }
  }
  return okStatus();
}

Status runTcpExchange(const TcpExchange& exchange, const LightSettings& settings) {
  auto connected = connectForExchange(exchange, settings);
  if (!connected) return connected.takeError();
  TcpSocket& socket = *connected;
  return runTcpSteps(exchange.steps,
                     ByteStream{
                         [&socket](const uint8_t* data, size_t size) { return socket.writeAll(data, size); },
                         [&socket](uint8_t* data, size_t size) { return socket.readExact(data, size); },
                     });
}

bool isNumericHost(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class AsyncExchange;

// The limits of every exchange running on one io_context, kept by one timer
// that the io_context owns: an exchange moves its own deadline without any
// call to the system, and the timer, when it wakes, ends what is overdue and
// waits for the next deadline. So a light command that ends in time neither
// sets nor cancels a timer of its own.
class ExchangeDeadlines : public asio::execution_context::service {
 public:
  using key_type = ExchangeDeadlines;
  static inline asio::execution_context::id id;

  explicit ExchangeDeadlines(asio::execution_context& context)
      : service(context), timer_(static_cast<asio::io_context&>(context)) {}

  void add(AsyncExchange* exchange) { running_.push_back(exchange); }
  void remove(AsyncExchange* exchange) { std::erase(running_, exchange); }
  // A deadline was set or moved later; one earlier than the timer's brings it forward.
  void moved(std::chrono::steady_clock::time_point deadline) {
    if (!waiting_ || deadline < wakeAt_) waitUntil(deadline);
  }

 private:
  void shutdown() override { running_.clear(); }
  void waitUntil(std::chrono::steady_clock::time_point when);
  void wake();

  asio::steady_timer timer_;
  std::vector<AsyncExchange*> running_;
  std::chrono::steady_clock::time_point wakeAt_;
  unsigned waits_ = 0;
  bool waiting_ = false;
};

// One asynchronous exchange; its handlers keep it alive until it ends. The
// socket's own calls are made directly and without blocking; the io_context
// only waits for the socket to become ready, and only when a call could not
// go on at once. So an exchange makes the calls a blocking client makes plus
// the readiness waits: no trial read before an answer can have come, no
// second read for the part of an answer that came with the first.
class AsyncExchange : public std::enable_shared_from_this<AsyncExchange> {
 public:
  AsyncExchange(asio::io_context& io, TcpExchange exchange, int timeoutMillis, std::function<void(Status)> done)
      : io_(io),
        socket_(io),
        deadlines_(asio::use_service<ExchangeDeadlines>(io)),
        exchange_(std::move(exchange)),
        timeout_(std::chrono::milliseconds(timeoutMillis)),
        done_(std::move(done)) {}

  void start() {
    ResolvedAddress address;
    if (!numericAddress(address))
      return finishLater(fail(light_fault::kUnreachable, exchange_.resolvePrefix + "not an address in digits"));
    // Opened by Asio and put in non-blocking mode through it, so that it
    // neither sets that mode again before the first wait nor treats the
    // socket as a stranger's when closing it.
    boost::system::error_code ec;
    socket_.open(address.address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return finishLater(prefixed(exchange_.connectPrefix, transportError(ec)));
    // Small request and answer packets: send each at once.
    socket_.set_option(tcp::no_delay(true), ec);
    const int fd = socket_.native_handle();
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
    if (!connected && errno != EINPROGRESS) return finishLater(prefixed(exchange_.connectPrefix, osError(errno)));
    // On a near peer the connection is usually up by now: the first write
    // goes out at once, and waits only if it is not (see writeSome).
    connecting_ = !connected;
    deadlines_.add(this);
    starting_ = true;
    next();
    starting_ = false;
  }

 private:
  bool numericAddress(ResolvedAddress& out) const {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, exchange_.host.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(exchange_.port);
      std::memcpy(&out.address, &v4, sizeof v4);
      out.length = sizeof v4;
      return true;
    }
    if (inet_pton(AF_INET6, exchange_.host.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(exchange_.port);
      std::memcpy(&out.address, &v6, sizeof v6);
      out.length = sizeof v6;
      return true;
    }
    return false;
  }

  // The transport's failure, in the words and kind the blocking socket gives.
  static Error transportError(const boost::system::error_code& error) {
    if (error.category() == boost::system::system_category()) return osError(error.value());
    return fail(error.message());
  }

  // A write that failed while the connection was not known to be up: the
  // connection's own error, in the connection's words.
  void connectFailed(int sendError) {
    int socketError = 0;
    socklen_t length = sizeof socketError;
    if (getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0 || socketError == 0)
      socketError = sendError;
    finish(prefixed(exchange_.connectPrefix, osError(socketError)));
  }

  // Each connection, write and read has its own limit; when it passes, the
  // pending wait is cancelled and reports the time-out (ExchangeDeadlines).
  void arm() {
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    timedOut_ = false;
    deadlines_.moved(deadline_);
  }

 public:
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void expire() {
    timedOut_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  void next() {
    // An exchange that only reads still waits for its connection first.
    if (connecting_ && step_ < exchange_.steps.size() && exchange_.steps[step_].kind == TcpStep::Kind::Read)
      return waitConnected();
    if (step_ == exchange_.steps.size()) return finish(okStatus());
    arm();
    const TcpStep& step = exchange_.steps[step_];
    if (step.kind == TcpStep::Kind::Write) return writeSome();
    // The read steps that follow one another may be answered by one
    // segment: ask for all of them at once, keep what is left over.
    if (received_.size() - used_ >= step.size) return readDone();
    readSome();
  }

  void writeSome() {
    const TcpStep& step = exchange_.steps[step_];
    while (written_ < step.bytes.size()) {
      const ssize_t n = ::send(socket_.native_handle(), step.bytes.data() + written_, step.bytes.size() - written_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        connecting_ = false;
        written_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& e) {
          if (self->ended_) return;
          if (e) return self->waitFailed(e);
          self->writeSome();
        });
        return;
      }
      if (connecting_ && n < 0) return connectFailed(errno);
      return stepFailed(n == 0 ? fail("failed to write whole buffer") : osError(errno));
    }
    written_ = 0;
    ++step_;
    next();
  }

  // Waits for the answer, then takes what has come, up to what this and the
  // read steps right after it need.
  void readSome() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& e) {
      if (self->ended_) return;
      if (e) return self->waitFailed(e);
      self->receive();
    });
  }

  void receive() {
    size_t wanted = 0;
    for (size_t i = step_; i < exchange_.steps.size() && exchange_.steps[i].kind == TcpStep::Kind::Read; ++i)
      wanted += exchange_.steps[i].size;
    const size_t have = received_.size() - used_;
    const size_t before = received_.size();
    received_.resize(before + (wanted - have));
    ssize_t n;
    do {
      n = ::recv(socket_.native_handle(), received_.data() + before, wanted - have, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    received_.resize(before + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return readSome();
    if (n < 0) return stepFailed(osError(errno));
    if (n == 0) return stepFailed(fail("connection closed before the whole answer arrived"));
    if (received_.size() - used_ < exchange_.steps[step_].size) return readSome();
    readDone();
  }

  void readDone() {
    const TcpStep& step = exchange_.steps[step_];
    const uint8_t* answer = received_.data() + used_;
    used_ += step.size;
    if (step.check) {
      if (auto checked = step.check(answer); !checked) return finish(std::move(checked));
    }
    ++step_;
    next();
  }

  // The connection's limit passed, or a wait failed.
  void waitFailed(const boost::system::error_code& error) {
    if (connecting_) {
      // The blocking run words its connection time-out this way.
      return finish(prefixed(exchange_.connectPrefix,
                             timedOut_ ? fail(light_fault::kTimeout, "connection timed out") : transportError(error)));
    }
    stepFailed(timedOut_ ? fail(light_fault::kTimeout, "operation timed out") : transportError(error));
  }

  void waitConnected() {
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& e) {
      if (self->ended_) return;
      if (e) return self->waitFailed(e);
      int socketError = 0;
      socklen_t length = sizeof socketError;
      if (getsockopt(self->socket_.native_handle(), SOL_SOCKET, SO_ERROR, &socketError, &length) != 0)
        socketError = errno;
      if (socketError != 0) return self->finish(prefixed(self->exchange_.connectPrefix, osError(socketError)));
      self->connecting_ = false;
      self->next();
    });
  }

  void stepFailed(Error error) {
    const TcpStep& step = exchange_.steps[step_];
    if (step.optional) return finish(okStatus());
    finish(prefixed(step.failurePrefix, std::move(error)));
  }

  void finish(Status status) {
    if (ended_) return;
    ended_ = true;
    deadlines_.remove(this);
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (starting_) {
      // Never inside the caller's own call.
      asio::post(io_, [done = std::move(done_), status = std::move(status)]() mutable { done(std::move(status)); });
      return;
    }
    auto done = std::move(done_);
    done(std::move(status));
  }

  template <class Fn>
  void post(Fn fn) {
    asio::post(io_, [self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
  }

  // Failures found before anything started still reach `done` later.
  void finishLater(Status status) {
    post([status = std::move(status)](AsyncExchange& self) mutable { self.finish(std::move(status)); });
  }

  asio::io_context& io_;
  tcp::socket socket_;
  ExchangeDeadlines& deadlines_;
  TcpExchange exchange_;
  std::chrono::milliseconds timeout_;
  std::function<void(Status)> done_;
  std::vector<uint8_t> received_;
  size_t used_ = 0;     // bytes of received_ the read steps took
  size_t written_ = 0;  // bytes of the current write step sent
  size_t step_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool connecting_ = false;  // connection under way, not yet known to be up
  bool starting_ = false;    // inside start(): `done` must wait
  bool timedOut_ = false;
  bool ended_ = false;
};

void ExchangeDeadlines::waitUntil(std::chrono::steady_clock::time_point when) {
  waiting_ = true;
  wakeAt_ = when;
  const unsigned wait = ++waits_;
  timer_.expires_at(when);
  timer_.async_wait([this, wait](const boost::system::error_code& error) {
    // A wait replaced by an earlier one ends cancelled; its successor runs.
    if (error || wait != waits_) return;
    waiting_ = false;
    wake();
  });
}

void ExchangeDeadlines::wake() {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> next;
  // expire() only cancels waits: their handlers run later, so the list does
  // not change while it is walked.
  for (AsyncExchange* exchange : running_) {
    if (exchange->deadline() <= now) {
      exchange->expire();
    } else if (!next || exchange->deadline() < *next) {
      next = exchange->deadline();
    }
  }
  if (next) waitUntil(*next);
}

}  // namespace

void startTcpExchange(asio::io_context& io, TcpExchange exchange, const LightSettings& settings,
                      std::function<void(Status)> done) {
  std::make_shared<AsyncExchange>(io, std::move(exchange), settings.networkTimeoutMillis, std::move(done))->start();
}

}  // namespace kivora::light
