/*
 * Blocking test clients for the service on the loopback address. httpRequest opens a fresh
 * connection and io_context for each call, and CloudClient prefixes paths with "/api/v1" and turns
 * an access token into a bearer header. LiveClient speaks Engine.IO and Socket.IO framing over one
 * WebSocket and keeps its Boost.Asio state in Impl, so a read started by one next call can finish
 * in a later one. join and nextUpdate both read through next, which answers pings, and each skips
 * frames until its packet arrives or its deadline passes.
 */
#include "server/testing/cloud_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/cloud/engine_io.h"

namespace kivora::cloud::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HttpAnswer httpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(60));
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  // This is set before the caller's headers, which are applied afterwards with set and so replace
  // it when they name Content-Type.
  if (!body.empty() || method == "POST") req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  // The write's error is overwritten by the read's, so a write cut short still goes on to read the
  // answer.
  http::write(stream, req, ec);
  // A refused body may be cut off mid-write; the answer can still be waiting.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  http::read(stream, buffer, parser, ec);
  // An error after the header was parsed still returns the status with whatever body arrived; only
  // a read that got no header yields status 0.
  if (ec && !parser.is_header_done()) return {};
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

namespace {
std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
  // An empty token adds no Authorization header, so post and get with the default token send no
  // credentials.
  if (token.empty()) return {};
  return {{"Authorization", "Bearer " + token}};
}
}  // namespace

HttpAnswer CloudClient::post(const std::string& path, const Json& body, const std::string& accessToken) const {
  return httpRequest(port_, "POST", "/api/v1" + path, body.dump(), bearer(accessToken));
}

HttpAnswer CloudClient::get(const std::string& pathAndQuery, const std::string& accessToken) const {
  return httpRequest(port_, "GET", "/api/v1" + pathAndQuery, "", bearer(accessToken));
}

Json CloudClient::registerHall(const std::string& email, const std::string& password, const std::string& hall) const {
  auto r = post("/auth/register", Json{{"name", "Owner"},
                                       {"email", email},
                                       {"password", password},
                                       {"businessName", hall},
                                       {"currency", "KZT"},
                                       {"businessType", "billiard"}});
  return r.json();
}

// The I/O state of one LiveClient. reading stays true while an async_read is pending, done turns
// true when its handler runs, ec holds that read's result, and isClosed latches after the first
// failed read.
struct LiveClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  bool reading = false;
  bool done = false;
  bool isClosed = false;
  beast::error_code ec;
};

// The connect and the handshake are synchronous and throw on failure; the handshake uses the
// Engine.IO v4 websocket path, and every later frame is sent as text.
LiveClient::LiveClient(uint16_t port) : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket");
  impl_->ws.text(true);
}

LiveClient::~LiveClient() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

void LiveClient::sendRaw(const std::string& frame) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(frame), ec);
}

bool LiveClient::join(const std::string& accessToken, std::chrono::milliseconds timeout) {
  sendRaw(encodeEnginePacket({EnginePacketType::Message, encodeSocketPacket(SocketPacket::connect("/sync"))}));
  SocketPacket joining = SocketPacket::event("/sync", "join_business", Json{{"token", accessToken}});
  // The event carries this ack id, and the loop below returns only on an Ack packet that echoes
  // it.
  constexpr uint64_t kJoinAck = 1;
  joining.ackId = kJoinAck;
  sendRaw(encodeEnginePacket({EnginePacketType::Message, encodeSocketPacket(joining)}));
  // Nothing but the namespace's answer comes before the acknowledgement: the
  // socket hears no push before it is in the room.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so skipped frames use up the one timeout
    // instead of restarting it.
    if (left.count() <= 0) return false;
    auto frame = next(left);
    if (!frame) return false;
    auto engine = decodeEnginePacket(*frame);
    if (!engine || engine->type != EnginePacketType::Message) continue;
    auto sp = decodeSocketPacket(engine->data);
    if (sp && sp->type == SocketPacketType::Ack && sp->ackId == kJoinAck) return true;
  }
}

bool LiveClient::closed() const { return impl_->isClosed; }

std::optional<std::string> LiveClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->isClosed) {
    if (!impl_->reading) {
      impl_->reading = true;
      impl_->done = false;
      // A new read starts only when none is pending: a read left over from a call that timed out
      // is reused, and its handler may set the flags during a later call.
      impl_->ws.async_read(impl_->buffer, [this](beast::error_code ec, size_t) {
        impl_->done = true;
        impl_->reading = false;
        impl_->ec = ec;
      });
    }
    // restart is needed because a context that ran out of work or stopped in an earlier call would
    // otherwise return at once.
    impl_->io.restart();
    impl_->io.run_until(deadline);
    // The deadline passed with the read still in flight; it stays pending for the next call.
    if (!impl_->done) return std::nullopt;
    if (impl_->ec) {
      // Any read error, including the server closing the socket, marks the client closed, and
      // every later call returns nullopt at once.
      impl_->isClosed = true;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    if (text == "2") {  // ping: answer and keep waiting
      // "3" is the Engine.IO pong; the loop then waits again under the same deadline.
      sendRaw("3");
      continue;
    }
    return text;
  }
  return std::nullopt;
}

std::optional<Json> LiveClient::nextUpdate(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next(left);
    if (!frame) return std::nullopt;
    auto engine = decodeEnginePacket(*frame);
    if (!engine || engine->type != EnginePacketType::Message) continue;
    auto sp = decodeSocketPacket(engine->data);
    // Only Event packets named "sync:update" count; all other packets, acks included, are dropped.
    if (sp && sp->type == SocketPacketType::Event && sp->eventName() == "sync:update") return sp->eventArgument();
  }
}

}  // namespace kivora::cloud::testing
