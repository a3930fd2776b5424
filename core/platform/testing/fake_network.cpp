/*
 * Drives the scripted network fakes: answer takes a request out of pending, records it in sent and
 * runs its completion, while connect hands the core a handle that shares its Connection record
 * with the test, which then sees the sent texts and whether the core closed it.
 */
#include "core/platform/testing/fake_network.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kivora::testing {

void FakeHttpClient::answer(size_t index, HttpResponse response) {
  if (index >= pending.size()) throw std::out_of_range("no pending request to answer");
  // The request leaves pending before its completion runs, so any request the completion sends is
  // queued among the still unanswered ones.
  Pending p = std::move(pending[index]);
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
  sent.push_back(p.request);
  p.done(std::move(response));
}

void FakeHttpClient::respond(int status, const std::string& body, size_t index) {
  HttpResponse r;
  r.status = status;
  r.body = body;
  answer(index, std::move(r));
}

void FakeHttpClient::fail(const std::string& error, bool timedOut, size_t index) {
  HttpResponse r;
  r.error = error;
  r.timedOut = timedOut;
  answer(index, std::move(r));
}

std::string FakeHttpClient::header(const HttpRequest& request, const std::string& name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Names compare case-insensitively; the first matching header wins, so "content-type" finds
  // "Content-Type".
  for (auto& [k, v] : request.headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

namespace {
class FakeConnectionHandle : public WebSocketConnection {
 public:
  explicit FakeConnectionHandle(std::shared_ptr<FakeWebSocket::Connection> c) : c_(std::move(c)) {}
  // Destroying the handle counts as a client close and sets closedByClient.
  ~FakeConnectionHandle() override { close(); }
  void send(std::string text) override {
    if (!c_->ended) c_->sent.push_back(std::move(text));
  }
  void close() override {
    // Once ended from either side, later sends and closes here, and the test's open, deliver and
    // drop, do nothing.
    if (c_->ended) return;
    c_->closedByClient = true;
    c_->ended = true;
  }

 private:
  std::shared_ptr<FakeWebSocket::Connection> c_;
};
}  // namespace

std::unique_ptr<WebSocketConnection> FakeWebSocket::connect(const std::string& url, int64_t connectTimeoutMillis,
                                                            WebSocketHandlers handlers) {
  auto c = std::make_shared<Connection>();
  c->url = url;
  c->connectTimeoutMillis = connectTimeoutMillis;
  c->handlers = std::move(handlers);
  connections.push_back(c);
  return std::make_unique<FakeConnectionHandle>(c);
}

}  // namespace kivora::testing
