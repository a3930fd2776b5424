#include "light/http_relay.h"

#include <gtest/gtest.h>

#include "light/http_client.h"
#include "light/light_dispatch.h"
#include "tests/peers/cli_runner.h"
#include "tests/peers/http_peer.h"
#include "tests/peers/tcp_peer.h"

namespace kivora::light {
namespace {

using peers::HttpAnswer;
using peers::HttpExchange;
using peers::HttpPeer;

HttpPeer::Handler answerOk() {
  return [](const HttpExchange&) { return HttpAnswer{200, {}, "{\"ison\":true}"}; };
}

TEST(HttpRelayConfig, PresetUrlsAndTheRelayUrlRule) {
  struct Case {
    const char* config;
    bool on;
    const char* url;
  };
  const Case cases[] = {
      {R"({"url": "http://relay//"})", true, "http://relay/?pin=1&state=1"},
      {R"({"preset": "shelly", "url": "http://relay"})", false, "http://relay/relay/0?turn=off"},
      {R"({"preset": "tasmota", "url": "https://relay/", "pin": "2"})", true,
       "https://relay/cm?cmnd=Power2%20On"},
      {R"({"preset": "tasmota", "url": "http://relay"})", false, "http://relay/cm?cmnd=Power1%20Off"},
      {R"({"preset": "esp", "url": " http://relay ", "pin": -3})", false, "http://relay/?pin=1&state=0"},
      {R"({"preset": 5, "url": "http://relay", "pin": 3.5})", true, "http://relay/?pin=1&state=1"},
      {R"({"preset": "custom", "template": "http://dev/api/{channel}/{ON_OFF}", "pin": 3})", false,
       "http://dev/api/3/OFF"},
      {R"({"preset": "custom", "url": "http://dev/"})", true, "http://dev/"},
  };
  for (const auto& c : cases) {
    auto relay = readHttpRelayConfig(Json::parse(c.config), c.on);
    ASSERT_TRUE(relay) << c.config << ": " << relay.error();
    EXPECT_EQ(relay->url, c.url) << c.config;
    EXPECT_EQ(relay->method, "GET");
  }
  for (const char* bad : {R"({"url": "HTTP://relay"})", R"({"url": ""})", R"({"preset": "shelly"})",
                          R"({"preset": "custom", "url": "ftp://x"})", R"({"url": "relay.local"})"}) {
    auto relay = readHttpRelayConfig(Json::parse(bad), true);
    ASSERT_FALSE(relay) << bad;
    EXPECT_EQ(relay.error(), kRelayUrlError);
  }
  // An acceptable template stands in for a missing URL.
  EXPECT_TRUE(
      readHttpRelayConfig(Json::parse(R"({"preset": "custom", "template": "http://x/{pin}"})"), true));
}

TEST(HttpRelayConfig, CustomMethodsFallBackToGet) {
  auto methodOf = [](const char* method) {
    Json config = {{"preset", "custom"}, {"url", "http://x"}, {"method", method}};
    return readHttpRelayConfig(config, true)->method;
  };
  EXPECT_EQ(methodOf("delete"), "GET");
  EXPECT_EQ(methodOf(" post "), "POST");
  EXPECT_EQ(methodOf("Put"), "PUT");
  EXPECT_EQ(methodOf(""), "GET");
}

TEST(HttpClientText, StatusTexts) {
  EXPECT_EQ(statusText(404), "404 Not Found");
  EXPECT_EQ(statusText(500), "500 Internal Server Error");
  EXPECT_EQ(statusText(599), "599 <unknown status code>");
  EXPECT_EQ(redactUrl("http://admin:pw@relay/x?a=b"), "http://admin:***@relay/x?a=b");
  EXPECT_EQ(redactUrl("http://relay/x@y"), "http://relay/x@y");
}

// Each preset switches a real HTTP peer; the first goes through the CLI.
TEST(HttpRelayDriver, PresetsReachThePeerThroughTheCli) {
  HttpPeer peer(answerOk());
  struct Case {
    std::string config;
    bool on;
    const char* target;
  };
  const Case cases[] = {
      {R"({"url": ")" + peer.url() + R"(//"})", true, "/?pin=1&state=1"},
      {R"({"preset": "shelly", "url": ")" + peer.url() + R"("})", false, "/relay/0?turn=off"},
      {R"({"preset": "tasmota", "url": ")" + peer.url() + R"(", "pin": "2"})", true, "/cm?cmnd=Power2%20On"},
  };
  auto result = peers::runLightCli("http_relay", cases[0].config, cases[0].on);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "ok\n");
  size_t count = 0;
  for (const auto& c : cases) {
    if (count > 0) {
      EXPECT_TRUE(runLightCommand("http_relay", c.config, c.on, LightSettings{}));
    }
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), ++count);
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_FALSE(requests.back().has("authorization"));
    EXPECT_FALSE(requests.back().has("content-type"));
  }
}

TEST(HttpRelayDriver, CustomRequestsCarryMethodHeadersAndBody) {
  HttpPeer peer(answerOk());
  LightSettings settings;
  Json json = {{"preset", "custom"},
               {"template", peer.url() + "/api/{pin}/{on_off}"},
               {"pin", 3},
               {"method", "post"},
               {"auth_header", "Bearer relay-token"},
               {"body", R"( {"on": {bool}, "ch": {channel}} )"}};
  ASSERT_TRUE(switchHttpRelay(json, false, settings));
  json["method"] = "PUT";
  json["body"] = "state={state}";
  json.erase("auth_header");
  ASSERT_TRUE(switchHttpRelay(json, true, settings));
  json["method"] = "GET";
  json.erase("body");
  ASSERT_TRUE(switchHttpRelay(json, true, settings));

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/3/off");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer relay-token");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"on": false, "ch": 3})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "state=1");
  EXPECT_FALSE(requests[1].has("content-type"));
  EXPECT_FALSE(requests[1].has("authorization"));
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_FALSE(requests[2].has("content-type"));
}

TEST(HttpRelayDriver, RedirectsAreFollowedAndBadStatusesNamed) {
  HttpPeer peer([](const HttpExchange& request) {
    if (request.target.rfind("/hop/", 0) == 0) {
      int left = std::stoi(request.target.substr(5, request.target.find('/', 5) - 5));
      return HttpAnswer{
          302, {{"Location", left > 0 ? "/hop/" + std::to_string(left - 1) + "/" : "/final"}}, ""};
    }
    if (request.target.rfind("/final", 0) == 0) return HttpAnswer{200, {}, "done"};
    if (request.target.rfind("/broken", 0) == 0) return HttpAnswer{500, {}, "boom"};
    if (request.target.rfind("/odd", 0) == 0) return HttpAnswer{599, {}, ""};
    return HttpAnswer{404, {}, ""};
  });
  LightSettings settings;
  auto run = [&](const std::string& path) {
    return switchHttpRelay(Json{{"url", peer.url() + path}}, true, settings);
  };
  EXPECT_TRUE(run("/hop/3"));  // three redirects, then 200
  auto broken = run("/broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "HTTP 500 Internal Server Error");
  EXPECT_EQ(run("/nothing").error(), "HTTP 404 Not Found");
  EXPECT_EQ(run("/odd").error(), "HTTP 599 <unknown status code>");
  // Ten redirects are followed, the eleventh is not.
  EXPECT_TRUE(run("/hop/9"));
  auto tooMany = run("/hop/10");
  ASSERT_FALSE(tooMany);
  EXPECT_NE(tooMany.error().find("redirect"), std::string::npos) << tooMany.error();
}

TEST(HttpRelayDriver, FailuresComeBackAsTextWithoutSecrets) {
  const uint16_t closedPort = peers::freeLoopbackPort();
  const std::string config = R"({"preset": "custom", "url": "http://admin:pa55word@127.0.0.1:)" +
                             std::to_string(closedPort) + R"(/", "auth_header": "Basic c2VjcmV0LXRva2Vu"})";
  auto result = peers::runLightCli("http_relay", config, true);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("error sending request for url (http://admin:***@127.0.0.1:"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("pa55word"), std::string::npos);
  EXPECT_EQ(result.err.find("c2VjcmV0LXRva2Vu"), std::string::npos);

  LightSettings settings;
  EXPECT_EQ(switchHttpRelay(Json{{"url", "http://exa mple/"}}, true, settings).error(), "builder error");
  Json injected = {{"preset", "custom"}, {"url", "http://127.0.0.1:1/"}, {"auth_header", "a\r\nX-Evil: 1"}};
  EXPECT_EQ(switchHttpRelay(injected, true, settings).error(), "builder error");
}

TEST(HttpRelayDriver, AnAnswerWithoutItsHeadTimesOut) {
  // Accepts and reads, never answers.
  peers::ScriptedTcpPeer silent({});
  LightSettings settings;
  settings.networkTimeoutMillis = 300;
  auto status =
      switchHttpRelay(Json{{"url", "http://127.0.0.1:" + std::to_string(silent.port())}}, true, settings);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("timed out"), std::string::npos) << status.error();
}

}  // namespace
}  // namespace kivora::light
