/*
 * Exercises DesktopBridge against a real CoreApp built on in-memory fakes, with a database factory
 * that always fails. The fixture parses every reply and event into a vector, so tests compare JSON
 * values rather than text. The fake light bridge holds each toggle until the test completes it
 * through light.held. That lets a test order a late device answer against a page reload. The tests
 * cover routing, the permission check, device argument binding, and what a replaced or detached
 * page still receives.
 */
#include "host/desktop/desktop_bridge.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fake_light_bridge.h"
#include "core/platform/testing/fakes.h"

namespace kivora::desktop {
namespace {

struct BridgeFixture : ::testing::Test {
  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::MemoryKeyValueStore kv;
  testing::SeededRandom random;
  testing::CaptureLog log;
  // Toggles finish when the test answers them.
  testing::FakeLightBridge light = [] {
    testing::FakeLightBridge held;
    held.hold = true;
    held.ports = {"/dev/ttyUSB0"};
    return held;
  }();
  // The database factory always fails, so these tests run with no database; every other platform
  // piece is one of the fixture's fakes.
  api::CoreApp app{api::CorePlatform{
      []() -> Result<std::unique_ptr<Database>> { return fail("no database here"); }, kv, clock, timers, random, log,
      nullptr}};
  std::vector<Json> events;
  std::vector<Json> replies;

  DesktopBridge::Send toReplies() {
    return [this](const std::string& line) { replies.push_back(Json::parse(line)); };
  }
  int countOf(const std::string& event) const {
    int n = 0;
    for (const Json& e : events) n += e.value("event", "") == event;
    return n;
  }
  // Returned by value even though DesktopBridge cannot be copied; C++17's guaranteed copy elision
  // builds it directly in the caller.
  DesktopBridge makeBridge(LightBridge* withLight) {
    return DesktopBridge(app, withLight, [this](const std::string& line) { events.push_back(Json::parse(line)); });
  }
};

TEST_F(BridgeFixture, RepliesGoToTheirRequestAndEventsToThePage) {
  DesktopBridge bridge = makeBridge(&light);
  bridge.attachPage();
  // The page is attached before the core starts, so the start event "app" reaches the event sink.
  app.start();
  EXPECT_EQ(countOf("app"), 1);

  events.clear();
  bridge.request(R"({"id":"a","cmd":"app.setLocale","args":{"locale":"en"}})", toReplies());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Json::parse(R"({"id":"a","ok":true,"result":null})"));
  // The locale change reaches the page only as an event without an id; the reply itself carries a
  // null result.
  ASSERT_EQ(countOf("app"), 1);  // the new locale, as an event, not as a reply
  for (const Json& e : events) EXPECT_FALSE(e.contains("id")) << e;
  EXPECT_EQ(events.back()["event"], "app");
  EXPECT_EQ(events.back()["data"]["locale"], "en");

  // The core's own argument binding still names the command and the argument.
  bridge.request(R"({"id":2,"cmd":"app.setLocale","args":{"locale":5}})", toReplies());
  // The wrongly typed argument still produces exactly one reply, with ok false.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1]["ok"], false);
  EXPECT_NE(replies[1]["error"].get<std::string>().find("app.setLocale"), std::string::npos);
  EXPECT_NE(replies[1]["error"].get<std::string>().find("locale"), std::string::npos);
}

TEST_F(BridgeFixture, RequestsOutsideThePermissionSetAreRefusedBeforeAnythingRuns) {
  DesktopBridge bridge = makeBridge(nullptr);  // a build without device commands
  bridge.attachPage();
  app.start();
  events.clear();
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"plugin:sql|execute","args":{"db":"sqlite:kivora.db","query":"DROP TABLE x"}})",
       "command not allowed: plugin:sql|execute"},
      {R"({"id":2,"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})",
       "command not allowed: plugin:opener|open_url"},
      {R"({"id":3,"cmd":"billiard_toggle_light","args":{"driver":"mqtt","config":"{}","on":true}})",
       "command not allowed: billiard_toggle_light"},
      {R"({"id":4,"cmd":"","args":{}})", "invalid request: \"cmd\" must be a command name"},
      {R"(not json)", "invalid request: not a JSON object"},
  };
  // Each refused or malformed line must get exactly one error reply with the exact text. Nothing
  // may reach the core: no events arrive, and the locale stays "ru".
  for (const Case& c : cases) {
    replies.clear();
    bridge.request(c.line, toReplies());
    ASSERT_EQ(replies.size(), 1u) << c.line;
    EXPECT_EQ(replies[0]["ok"], false) << c.line;
    EXPECT_EQ(replies[0]["error"], c.error) << c.line;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(app.locale(), "ru");
  // Without a light bridge even the listing command is refused, while core commands stay allowed.
  EXPECT_FALSE(bridge.allowed("billiard_list_serial_ports"));
  EXPECT_TRUE(bridge.allowed("app.hello"));
}

TEST_F(BridgeFixture, DeviceCommandsBindTheirArgumentsBeforeTheDriverRuns) {
  DesktopBridge bridge = makeBridge(&light);
  bridge.attachPage();

  // The three requests lack "on", pass config as an object instead of a string, and send no args
  // at all. Each error must name the command and the faulty argument in backticks.
  bridge.request(R"({"id":1,"cmd":"billiard_toggle_light","args":{"driver":"mqtt","config":"{}"}})", toReplies());
  bridge.request(R"({"id":2,"cmd":"billiard_toggle_light","args":{"driver":"mqtt","config":{},"on":true}})",
                 toReplies());
  bridge.request(R"({"id":3,"cmd":"billiard_toggle_light"})", toReplies());
  ASSERT_EQ(replies.size(), 3u);
  // Pairs each reply index with the argument name its error must quote.
  for (const auto& [i, arg] : {std::pair{0, "on"}, {1, "config"}, {2, "driver"}}) {
    const std::string error = replies[i]["error"];
    EXPECT_NE(error.find("billiard_toggle_light"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("`") + arg + "`"), std::string::npos) << error;
  }
  // Binding failed before the driver ran, so the fake recorded no command.
  EXPECT_TRUE(light.commands.empty());

  replies.clear();
  bridge.request(R"({"id":4,"cmd":"billiard_toggle_light","args":{"driver":"mqtt","config":"{}","on":false}})",
                 toReplies());
  bridge.request(R"({"id":5,"cmd":"billiard_list_serial_ports"})", toReplies());
  // The valid toggle reached the driver but is held. The port list is answered synchronously, so
  // only its reply exists so far.
  ASSERT_EQ(light.commands.size(), 1u);
  EXPECT_EQ(light.commands[0].driver + " " + light.commands[0].config + (light.commands[0].on ? " on" : " off"),
            "mqtt {} off");
  ASSERT_EQ(replies.size(), 1u);  // the port list at once; the light when the driver is done
  EXPECT_EQ(replies[0], Json::parse(R"({"id":5,"ok":true,"result":["/dev/ttyUSB0"]})"));
  // Completing the held toggle with a failure produces the reply for id 4, carrying the driver's
  // error text.
  light.held[0].first(fail("MQTT broker host is required"));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], Json::parse(R"({"id":4,"ok":false,"error":"MQTT broker host is required"})"));
}

TEST_F(BridgeFixture, ANewPageDropsThePreviousPagesLateAnswersAndEvents) {
  DesktopBridge bridge = makeBridge(&light);
  bridge.attachPage();
  bridge.request(R"({"id":1,"cmd":"billiard_toggle_light","args":{"driver":"x","config":"{}","on":true}})",
                 toReplies());
  // After the reload, completing the first page's toggle must not call its reply, because that
  // page's weak pointer has expired.
  bridge.attachPage();  // the page was reloaded
  light.held[0].first(okStatus());
  EXPECT_TRUE(replies.empty());

  // Starting the core only after the reload sends the start event once, and to the current page.
  app.start();
  EXPECT_EQ(countOf("app"), 1);  // once, for the page now shown

  // An id still waiting for its answer is not taken twice.
  api::Reply later;
  // test.later keeps the core's reply callback, so id 7 stays waiting until `later` is called.
  app.commands().add("test.later", {}, [&](const api::Args&, api::Reply r) { later = std::move(r); });
  bridge.request(R"({"id":7,"cmd":"test.later"})", toReplies());
  // The second use of id 7 is refused at once, and the first request's callback stays in the
  // waiting map.
  bridge.request(R"({"id":7,"cmd":"app.hello"})", toReplies());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["error"], "invalid request: id 7 is already waiting for a reply");
  // Answering the first request frees its id, and the reply reaches the original callback.
  later(Json(42));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], Json::parse(R"({"id":7,"ok":true,"result":42})"));

  // With no page attached, the core's later changes must produce no event lines.
  bridge.detachPage();
  events.clear();
  // Calls the command table directly, so the bridge is not involved in making the change.
  app.commands().call("app.setLocale", Json{{"locale", "de"}}, [](Result<Json>) {});
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace kivora::desktop
