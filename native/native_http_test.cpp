/*
 * Drives NativeHttpClient against local test peers, with the test's thread running the io_context
 * that completions are posted to. Each case builds an HttpRequest, hands it to send() through the
 * fixture, then runs the loop until the completion arrives, checking that it ran exactly once and
 * on this thread. The cases cover what the peer receives (method, target, headers, body), how
 * statuses and bodies come back, redirects, time-outs, transport and validation errors, and TLS
 * verification against a test authority. The last two cases check lifetime: no completion runs
 * after the client is destroyed, and an outstanding request keeps the loop running.
 */
#include "native/native_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "native/loop_test_helpers.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/mosquitto_peer.h"
#include "tests/peers/process.h"
#include "tests/peers/tcp_peer.h"
#include "tests/peers/temp_dir.h"

namespace kivora::native {
namespace {

using peers::HttpAnswer;
using peers::HttpExchange;
using peers::HttpPeer;
using testing::runToEnd;
using testing::runUntil;
using testing::ScopedEnv;

// The test's thread plays the core's thread: it runs the io_context the
// client posts to.
class NativeHttpTest : public ::testing::Test {
 protected:
  // Shared with the completion lambda so the result can be read after send() returns and the loop
  // has run; calls counts how often done ran, and thread records where it ran.
  struct Outcome {
    std::optional<HttpResponse> response;
    int calls = 0;
    std::thread::id thread;
  };

  // Returns at once with an empty Outcome that the completion fills once the loop runs it. The
  // check below holds because completions are posted to io rather than called inside send().
  std::shared_ptr<Outcome> send(HttpRequest request) {
    auto outcome = std::make_shared<Outcome>();
    client->send(std::move(request), [outcome](HttpResponse response) {
      ++outcome->calls;
      outcome->thread = std::this_thread::get_id();
      outcome->response = std::move(response);
    });
    // Never from inside send() itself.
    EXPECT_EQ(outcome->calls, 0);
    return outcome;
  }

  HttpResponse exchange(HttpRequest request) {
    auto outcome = send(std::move(request));
    // Drives io until the completion has fired. If it never arrives, the failure is recorded and
    // value_or hands back a default response so the test can go on without crashing.
    EXPECT_TRUE(runUntil(io, [&] { return outcome->calls > 0; }));
    EXPECT_EQ(outcome->calls, 1);
    // Completions must run on the thread that runs io, not on the client's network thread.
    EXPECT_EQ(outcome->thread, std::this_thread::get_id());
    return outcome->response.value_or(HttpResponse{});
  }

  // Leaves the method unset; the first test shows that such a request goes out as GET.
  static HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return request;
  }

  boost::asio::io_context io;
  // Made fresh for each test and declared after io, so it is destroyed first, as the header
  // requires; one test resets it early on purpose.
  std::unique_ptr<NativeHttpClient> client = std::make_unique<NativeHttpClient>(io);
};

TEST_F(NativeHttpTest, GetCarriesHeadersAndTheQueryAsGiven) {
  HttpPeer peer([](const HttpExchange&) { return HttpAnswer{200, {}, R"({"changes":[]})"}; });
  // The escaped %2F must reach the peer still encoded, so the client must pass the URL through
  // without normalizing it.
  HttpRequest request = get(peer.url() + "/api/v1/sync/pull?since_version=0&x=%2F");
  // A header with an empty value must still be sent. A GET without a body must carry neither a
  // content-type nor an Expect header.
  request.headers = {{"Authorization", "Bearer tok"}, {"X-Kivora-App", "billiard"}, {"X-Empty", ""}};

  HttpResponse response = exchange(request);
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"changes":[]})");
  EXPECT_EQ(response.error, "");

  ASSERT_EQ(peer.requests().size(), 1u);
  const HttpExchange seen = peer.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/v1/sync/pull?since_version=0&x=%2F");
  EXPECT_EQ(seen.header("authorization"), "Bearer tok");
  EXPECT_EQ(seen.header("x-kivora-app"), "billiard");
  EXPECT_TRUE(seen.has("x-empty"));
  EXPECT_FALSE(seen.has("content-type"));
  EXPECT_FALSE(seen.has("expect"));
}

// A POST with no content-type header goes out as application/json. A caller's own header replaces
// it even when written in lower case, as on the second request.
TEST_F(NativeHttpTest, PostSendsJsonUnlessAHeaderSaysOtherwise) {
  HttpPeer peer([](const HttpExchange& e) { return HttpAnswer{201, {}, "got " + e.body}; });
  HttpRequest request = get(peer.url() + "/api/v1/auth/login");
  request.method = "POST";
  request.body = R"({"email":"a@b.c"})";
  HttpResponse response = exchange(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"(got {"email":"a@b.c"})");

  request.headers = {{"content-type", "text/plain"}};
  request.body = "plain";
  EXPECT_EQ(exchange(request).status, 201);

  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[0].method, "POST");
  EXPECT_EQ(peer.requests()[0].header("content-type"), "application/json");
  EXPECT_EQ(peer.requests()[0].body, R"({"email":"a@b.c"})");
  EXPECT_EQ(peer.requests()[1].header("content-type"), "text/plain");
  EXPECT_EQ(peer.requests()[1].body, "plain");
}

TEST_F(NativeHttpTest, ErrorStatusesComeBackWithTheirBodies) {
  HttpPeer peer([](const HttpExchange& e) {
    if (e.target == "/401") return HttpAnswer{401, {}, R"({"statusCode":401,"message":"Unauthorized"})"};
    if (e.target == "/404") return HttpAnswer{404, {}, ""};
    return HttpAnswer{500, {}, "<html>proxy error</html>"};
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Any status is an answer rather than an error: error stays empty, timedOut stays false, and the
  // body comes back unchanged, whether it is JSON, empty or HTML.
  for (const Case& c : std::vector<Case>{{"/401", 401, R"({"statusCode":401,"message":"Unauthorized"})"},
                                         {"/404", 404, ""},
                                         {"/500", 500, "<html>proxy error</html>"}}) {
    SCOPED_TRACE(c.path);
    HttpResponse response = exchange(get(peer.url() + c.path));
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.error, "");  // an answer arrived
    EXPECT_FALSE(response.timedOut);
  }
}

TEST_F(NativeHttpTest, RedirectsAreFollowed) {
  HttpPeer peer([](const HttpExchange& e) {
    // The 302 carries a relative Location, which is resolved against the peer. The follow-up GET
    // has no body, which leaves the trailing space in "GET /new ".
    if (e.target == "/old") return HttpAnswer{302, {{"Location", "/new"}}, ""};
    if (e.target == "/keep") return HttpAnswer{307, {{"Location", "/kept"}}, ""};
    return HttpAnswer{200, {}, e.method + " " + e.target + " " + e.body};
  });
  HttpResponse response = exchange(get(peer.url() + "/old"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "GET /new ");

  // 307 keeps the method and the body.
  HttpRequest post = get(peer.url() + "/keep");
  post.method = "POST";
  post.body = "{}";
  response = exchange(post);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "POST /kept {}");
}

TEST_F(NativeHttpTest, APeerThatNeverAnswersTimesOut) {
  // Connections queue in the listen backlog and are never accepted.
  uint16_t port = 0;
  // The listener is never accepted from, so no HTTP reply ever comes and only the 200 ms
  // whole-exchange time-out can end the request.
  const int listener = peers::listenLoopback(port);
  HttpRequest request = get("http://127.0.0.1:" + std::to_string(port) + "/slow");
  request.timeoutMillis = 200;
  HttpResponse response = exchange(request);
  EXPECT_EQ(response.status, 0);
  EXPECT_TRUE(response.timedOut);
  // The error text carries the request's own time-out value.
  EXPECT_EQ(response.error, "timed out after 200 ms");
  close(listener);
}

TEST_F(NativeHttpTest, TransportFailuresAreOneLineOfText) {
  // A port that was just found free has no listener, so the connection is refused. The error must
  // be the fixed prefix followed by the detail, with no newline in it.
  const std::string refused = "http://127.0.0.1:" + std::to_string(peers::freeLoopbackPort()) + "/";
  HttpResponse response = exchange(get(refused));
  EXPECT_EQ(response.status, 0);
  EXPECT_FALSE(response.timedOut);
  EXPECT_EQ(response.error.rfind("connect failed: ", 0), 0u) << response.error;
  EXPECT_EQ(response.error.find('\n'), std::string::npos);

  struct Case {
    HttpRequest request;
    std::string error;
  };
  HttpRequest badHeader = get(refused);
  // A CR LF in the value would add a second header line, here a Host; the request must be refused
  // before any connection is made.
  badHeader.headers = {{"X-Injected", "a\r\nHost: elsewhere"}};
  HttpRequest badName = get(refused);
  // A space is not allowed in a header name.
  badName.headers = {{"Bad Name", "x"}};
  HttpRequest put = get(refused);
  put.method = "PUT";
  // Each of these is refused before connecting: a non-http scheme, a bare path, a space in the
  // URL, an empty authority, both kinds of bad header, and a method the client does not support.
  for (const Case& c : std::vector<Case>{{get("ftp://127.0.0.1/file"), "invalid address"},
                                         {get("/api/v1/auth/login"), "invalid address"},
                                         {get("http://127.0.0.1/a b"), "invalid address"},
                                         {get("http://"), "invalid address"},
                                         {badHeader, "invalid header"},
                                         {badName, "invalid header"},
                                         {put, "unsupported method: PUT"}}) {
    SCOPED_TRACE(c.request.url);
    response = exchange(c.request);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error, c.error);
  }
}

TEST_F(NativeHttpTest, HttpsVerifiesTheServerAgainstTheTrustedAuthorities) {
  peers::TempDir dir;
  // The server certificate names only localhost, signed by a fresh test authority whose file is
  // certs.caFile.
  const peers::TestCertificates certs = peers::makeTestCertificates(dir, "DNS:localhost");
  const uint16_t port = peers::freeLoopbackPort();
  // openssl's test server answers any GET with a status page.
  peers::ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              certs.serverCert, "-key", certs.serverKey, "-www"});
  // Waits up to 10 s for s_server to print ACCEPT, the sign that it is listening, before any
  // request is sent.
  ASSERT_TRUE(server.waitForLine(peers::ChildProcess::Stream::Out, "ACCEPT", std::chrono::seconds(10)));
  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  {
    // Only the test authority is trusted inside this block, so the server's certificate verifies
    // for the name localhost.
    ScopedEnv trust("SSL_CERT_FILE", certs.caFile);
    HttpResponse response = exchange(get(url));
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200);
    // The certificate names localhost, not the address.
    response = exchange(get("https://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(response.error.rfind("TLS failed: ", 0), 0u) << response.error;
  }
  {
    // The system's authorities do not know the test authority.
    ScopedEnv systemOnly("SSL_CERT_FILE", std::nullopt);
    HttpResponse response = exchange(get(url));
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error.rfind("TLS failed: ", 0), 0u) << response.error;
  }
}

TEST_F(NativeHttpTest, NoCompletionRunsOnceTheClientIsGone) {
  uint16_t port = 0;
  const int silent = peers::listenLoopback(port);
  HttpPeer peer([](const HttpExchange&) { return HttpAnswer{200, {}, "late"}; });
  HttpRequest hanging = get("http://127.0.0.1:" + std::to_string(port) + "/");
  // The 60 s time-out keeps this transfer running for the whole test, so only destroying the
  // client can end it.
  hanging.timeoutMillis = 60'000;
  auto aborted = send(hanging);
  auto answered = send(get(peer.url() + "/"));
  // Once the peer holds the second request, its answer may arrive before or after the reset below;
  // in neither order may its completion run.
  ASSERT_TRUE(peer.waitForRequests(1));

  client.reset();
  // Nothing is left for the loop: the hanging transfer was abandoned, and an
  // answer posted before the end finds the client gone.
  EXPECT_TRUE(runToEnd(io));
  // runToEnd succeeding also shows that the abandoned transfer no longer counts as work on io.
  EXPECT_EQ(aborted->calls, 0);
  EXPECT_EQ(answered->calls, 0);
  close(silent);
}

TEST_F(NativeHttpTest, AnOutstandingRequestKeepsTheLoopRunning) {
  HttpPeer peer([](const HttpExchange&) { return HttpAnswer{204, {}, ""}; });
  // A 204 with an empty body still counts as a completed answer.
  auto outcome = send(get(peer.url() + "/"));
  // run() returns only once nothing is left, so the answer is in by then.
  EXPECT_TRUE(runToEnd(io));
  EXPECT_EQ(outcome->calls, 1);
  EXPECT_EQ(outcome->response->status, 204);
}

}  // namespace
}  // namespace kivora::native
