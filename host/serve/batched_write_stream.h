// A stream layer under a Beast WebSocket that lets several messages leave in
// one write. Between beginBatch() and endBatch() whatever the WebSocket writes
// (its frames, and a pong or close frame that falls in between) is gathered
// in order and each write completes at once; endBatch() sends all of it with
// one write on the next layer and completes when that is on the wire.
//
// Outside a batch, writes go straight to the next layer. A write that Beast
// starts while a batch is being sent joins it, so the next layer never has two
// writes under way. Reads pass through.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kivora::serve {

template <class Next>
class BatchedWriteStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using Done = std::function<void(boost::beast::error_code)>;

  template <class... Args>
  explicit BatchedWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // From here on writes are gathered.
  void beginBatch() { gathering_ = true; }

  // Sends what was gathered in one write; `done` runs once it is all written
  // (at once, through the executor, when nothing was gathered) or failed. A
  // batch ends before the next begins.
  void endBatch(Done done) {
    gathering_ = false;
    waiting_.push_back(std::move(done));
    if (!flushing_) flush();
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!gathering_ && !flushing_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_size(b);
          boost::beast::error_code ec = failed_;
          if (!ec) {
            const std::size_t at = gathered_.size();
            gathered_.resize(at + n);
            boost::asio::buffer_copy(boost::asio::buffer(gathered_.data() + at, n), b);
          }
          boost::asio::post(next_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), ec, ec ? std::size_t{0} : n));
        },
        token, buffers);
  }

 private:
  void flush() {
    if (failed_ || gathered_.empty()) return complete(std::move(waiting_));
    flushing_ = true;
    sending_.swap(gathered_);
    gathered_.clear();
    // The waiters travel with the write: they hold the connection's owner,
    // and with it this stream, for as long as it is under way, and go with
    // it should the loop be destroyed first.
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             [this, waiting = std::move(waiting_)](boost::beast::error_code ec, std::size_t) mutable {
                               flushing_ = false;
                               sending_.clear();
                               if (ec) {
                                 failed_ = ec;
                                 gathered_.clear();
                               }
                               waiting_.insert(waiting_.begin(), std::make_move_iterator(waiting.begin()),
                                               std::make_move_iterator(waiting.end()));
                               // What Beast wrote meanwhile (a pong) follows at once.
                               if (!gathering_ && !gathered_.empty()) return flush();
                               complete(std::move(waiting_));
                             });
    waiting_.clear();
  }

  void complete(std::vector<Done> waiting) {
    waiting_.clear();
    const boost::beast::error_code ec = failed_;
    for (auto& done : waiting) boost::asio::post(next_.get_executor(), [done = std::move(done), ec] { done(ec); });
  }

  Next next_;
  std::vector<char> gathered_, sending_;
  std::vector<Done> waiting_;
  boost::beast::error_code failed_;
  bool gathering_ = false;
  bool flushing_ = false;
};

// The closing handshake ends on the next layer.
template <class Next>
void teardown(boost::beast::role_type role, BatchedWriteStream<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, BatchedWriteStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kivora::serve
