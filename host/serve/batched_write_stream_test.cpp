// The batching layer under serve's bridge: a WebSocket server stream over a
// real loopback connection, read back by a plain Beast client. The layer
// below the batching one counts the writes that reach the socket.
#include "host/serve/batched_write_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kivora::serve {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A TCP stream that counts the writes started on it.
class CountingStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit CountingStream(tcp::socket s) : next_(std::move(s)) {}
  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return next_.async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    ++writes;
    return next_.async_write_some(b, std::forward<T>(t));
  }
  int writes = 0;

 private:
  beast::tcp_stream next_;
};

template <class Handler>
void async_teardown(beast::role_type role, CountingStream& s, Handler&& h) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}
void teardown(beast::role_type role, CountingStream& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

using ServerWs = websocket::stream<BatchedWriteStream<CountingStream>>;

// A connected pair: the server's batched stream and a plain client.
struct Pair {
  asio::io_context io;
  std::unique_ptr<ServerWs> server;
  websocket::stream<beast::tcp_stream> client{io};
  beast::flat_buffer buffer;

  Pair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor.async_accept([&](beast::error_code ec, tcp::socket s) {
      ASSERT_FALSE(ec) << ec.message();
      server = std::make_unique<ServerWs>(std::move(s));
      server->text(true);
      server->async_accept([](beast::error_code ec) { ASSERT_FALSE(ec) << ec.message(); });
    });
    beast::get_lowest_layer(client).async_connect(acceptor.local_endpoint(), [&](beast::error_code ec) {
      ASSERT_FALSE(ec) << ec.message();
      client.async_handshake("127.0.0.1", "/", [](beast::error_code ec) { ASSERT_FALSE(ec) << ec.message(); });
    });
    io.run_for(10s);
    io.restart();
  }

  int socketWrites() { return server->next_layer().next_layer().writes; }

  // Writes `lines` as one batch, one message each; the batch's outcome.
  beast::error_code writeBatch(const std::vector<std::string>& lines) {
    beast::error_code outcome = asio::error::would_block;
    server->next_layer().beginBatch();
    auto next = std::make_shared<std::function<void(size_t)>>();
    *next = [&, next](size_t i) {
      if (i == lines.size())
        return server->next_layer().endBatch([&](beast::error_code ec) { outcome = ec; });
      server->async_write(asio::buffer(lines[i]), [&, next, i](beast::error_code ec, size_t) {
        if (ec) {
          server->next_layer().endBatch([&](beast::error_code ec) { outcome = ec; });
          return;
        }
        (*next)(i + 1);
      });
    };
    (*next)(0);
    io.run_for(10s);
    io.restart();
    *next = nullptr;
    return outcome;
  }

  std::vector<std::string> read(size_t count) {
    std::vector<std::string> got;
    std::function<void()> more = [&] {
      client.async_read(buffer, [&](beast::error_code ec, size_t) {
        ASSERT_FALSE(ec) << ec.message();
        got.push_back(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        if (got.size() < count) more();
      });
    };
    more();
    io.run_for(10s);
    io.restart();
    return got;
  }
};

TEST(BatchedWriteStream, OneTurnsFramesLeaveInOneWriteInOrder) {
  Pair p;
  ASSERT_TRUE(p.server);
  const int before = p.socketWrites();
  const std::vector<std::string> lines = {R"({"event":"app"})", R"({"event":"toast"})", R"({"id":7,"ok":true})",
                                          std::string(8'000, 'x')};
  EXPECT_FALSE(p.writeBatch(lines));
  EXPECT_EQ(p.socketWrites() - before, 1);
  EXPECT_EQ(p.read(lines.size()), lines);

  // An empty batch completes without touching the socket.
  EXPECT_FALSE(p.writeBatch({}));
  EXPECT_EQ(p.socketWrites() - before, 1);

  // Outside a batch every message is its own write, as Beast makes it.
  beast::error_code ec = asio::error::would_block;
  p.server->async_write(asio::buffer(std::string("alone")), [&](beast::error_code e, size_t) { ec = e; });
  p.io.run_for(10s);
  p.io.restart();
  EXPECT_FALSE(ec);
  EXPECT_EQ(p.socketWrites() - before, 2);
  EXPECT_EQ(p.read(1), std::vector<std::string>{"alone"});
}

TEST(BatchedWriteStream, ABatchOnAClosedConnectionFailsAndSoDoesTheNext) {
  Pair p;
  ASSERT_TRUE(p.server);
  beast::error_code ignored;
  beast::get_lowest_layer(*p.server).socket().close(ignored);
  EXPECT_TRUE(p.writeBatch({"one", "two"}));
  // The failure is kept: later batches report it rather than succeeding.
  EXPECT_TRUE(p.writeBatch({"three"}));
}

}  // namespace
}  // namespace kivora::serve
