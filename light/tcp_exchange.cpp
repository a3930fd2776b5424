#include "light/tcp_exchange.h"

#include <arpa/inet.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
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
      return fail(exchange.notFoundPrefix + exchange.host + ":" + std::to_string(exchange.port));
    return fail(exchange.resolvePrefix + resolveFailure.error);
  }
  auto connected = TcpSocket::connect(address, settings.networkTimeoutMillis);
  if (!connected) return fail(exchange.connectPrefix + connected.error());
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
      return fail(step.failurePrefix + status.error());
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

// One asynchronous exchange; its handlers keep it alive until it ends.
class AsyncExchange : public std::enable_shared_from_this<AsyncExchange> {
 public:
  AsyncExchange(asio::io_context& io, TcpExchange exchange, int timeoutMillis, std::function<void(Status)> done)
      : io_(io),
        socket_(io),
        timer_(io),
        exchange_(std::move(exchange)),
        timeout_(std::chrono::milliseconds(timeoutMillis)),
        done_(std::move(done)) {}

  void start() {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(exchange_.host, ec);
    if (ec) return finishLater(fail(exchange_.resolvePrefix + ec.message()));
    const tcp::endpoint endpoint(address, exchange_.port);
    socket_.open(endpoint.protocol(), ec);
    if (ec) return finishLater(fail(exchange_.connectPrefix + errorText(ec)));
    // Small request and answer packets: send each at once.
    socket_.set_option(tcp::no_delay(true), ec);
    arm();
    socket_.async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& error) {
      if (error) {
        // The blocking run words its connection time-out this way.
        return self->finish(fail(self->exchange_.connectPrefix +
                                 (self->timedOut_ ? std::string("connection timed out") : errorText(error))));
      }
      self->next();
    });
  }

 private:
  // The transport's words for a failure, as the blocking socket gives them.
  static std::string errorText(const boost::system::error_code& error) {
    if (error == asio::error::eof) return "connection closed before the whole answer arrived";
    if (error.category() == boost::system::system_category()) return osErrorText(error.value());
    return error.message();
  }

  // Each connection, write and read has its own limit; when it passes, the
  // pending operation is cancelled and reports the time-out. One timer wait
  // serves the whole exchange: a step moves the deadline, and a wait that
  // ends before the current deadline simply waits on.
  void arm() {
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    timedOut_ = false;
    if (!waiting_) waitForDeadline();
  }

  void waitForDeadline() {
    waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      self->waiting_ = false;
      if (error || self->ended_) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->waitForDeadline();
      self->timedOut_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void next() {
    if (step_ == exchange_.steps.size()) return finish(okStatus());
    const TcpStep& step = exchange_.steps[step_];
    arm();
    auto handler = [self = shared_from_this()](const boost::system::error_code& error, size_t) {
      self->stepDone(error);
    };
    if (step.kind == TcpStep::Kind::Write) {
      asio::async_write(socket_, asio::buffer(step.bytes), std::move(handler));
    } else {
      answer_.resize(step.size);
      asio::async_read(socket_, asio::buffer(answer_), std::move(handler));
    }
  }

  void stepDone(const boost::system::error_code& error) {
    const TcpStep& step = exchange_.steps[step_];
    if (error) {
      if (step.optional) return finish(okStatus());
      const std::string text = timedOut_ ? std::string("operation timed out") : errorText(error);
      return finish(fail(step.failurePrefix + text));
    }
    if (step.kind == TcpStep::Kind::Read && step.check) {
      if (auto checked = step.check(answer_.data()); !checked) return finish(std::move(checked));
    }
    ++step_;
    next();
  }

  void finish(Status status) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    auto done = std::move(done_);
    done(std::move(status));
  }

  // Failures found before any operation started still reach `done` later,
  // never inside the caller's own call.
  void finishLater(Status status) {
    asio::post(io_,
               [self = shared_from_this(), status = std::move(status)]() mutable { self->finish(std::move(status)); });
  }

  asio::io_context& io_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  TcpExchange exchange_;
  std::chrono::milliseconds timeout_;
  std::function<void(Status)> done_;
  std::vector<uint8_t> answer_;
  size_t step_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool waiting_ = false;
  bool timedOut_ = false;
  bool ended_ = false;
};

}  // namespace

void startTcpExchange(asio::io_context& io, TcpExchange exchange, const LightSettings& settings,
                      std::function<void(Status)> done) {
  std::make_shared<AsyncExchange>(io, std::move(exchange), settings.networkTimeoutMillis, std::move(done))->start();
}

}  // namespace kivora::light
