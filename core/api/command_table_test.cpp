// The bridge's framing, argument binding and refusal, and the core's gate
// when the database cannot start. Portable: no host pieces.
#include "core/api/command_table.h"

#include <gtest/gtest.h>

#include "core/api/bridge.h"
#include "core/api/core_app.h"
#include "core/platform/testing/fakes.h"

namespace kivora::api {
namespace {

// Every reply and event must arrive as a single line, so the newline check fails the test before
// parsing even when the JSON itself would parse.
Json parseLine(const std::string& line) {
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  return Json::parse(line);
}

// The fixture registers one command that covers every argument form (required, nullable and
// optional of each type), counts its runs and keeps its raw arguments, so each case can tell
// whether binding let the handler run.
struct TableFixture : ::testing::Test {
  testing::CaptureLog log;
  CommandTable table{log};
  int runs = 0;
  Json lastArgs;

  void SetUp() override {
    table.add("floor.startSession",
              {required("tableId", ArgType::String), nullable("tariffId", ArgType::String),
               required("isUnlimited", ArgType::Boolean), optional("note", ArgType::String),
               optional("minutes", ArgType::Integer), optional("prefill", ArgType::Object),
               optional("at", ArgType::Instant), optional("price", ArgType::Amount)},
              [this](const Args& a, Reply reply) {
                // The handler answers with tableId and note, using "-" when note is absent or
                // null, so a test can compare the whole result.
                ++runs;
                lastArgs = a.raw();
                reply(Json{{"tableId", a.text("tableId")}, {"note", a.optText("note").value_or("-")}});
              });
  }

  // One request text goes through handleRequest, and every line written back is collected. Tests
  // assert exactly one line, so a missing or duplicated reply shows up as a size mismatch.
  std::vector<std::string> send(const std::string& text) {
    std::vector<std::string> out;
    handleRequest(table, text, [&](std::string line) { out.push_back(std::move(line)); });
    return out;
  }
};

// A case with a null error must succeed. Any other case must be refused with exactly that text
// while runs stays 0, which shows binding stopped it before the handler.
TEST_F(TableFixture, BindingRefusesBadArgumentsBeforeTheCommandRuns) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: accepted
  };
  // The second case shows that 15.0 binds as an integer, that null is accepted for an optional
  // argument and that an undeclared "extra" is ignored. Refusals of optional or nullable arguments
  // end in "or null"; required ones do not.
  const Case cases[] = {
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true})", nullptr},
      {R"({"tableId":"t1","tariffId":"x","isUnlimited":false,"note":null,"minutes":15.0,"extra":1})", nullptr},
      {R"({"tariffId":null,"isUnlimited":true})", R"(floor.startSession: missing argument "tableId")"},
      {R"({"tableId":7,"tariffId":null,"isUnlimited":true})",
       R"(floor.startSession: argument "tableId" must be a string)"},
      {R"({"tableId":"t1","isUnlimited":true})", R"(floor.startSession: missing argument "tariffId")"},
      {R"({"tableId":"t1","tariffId":3,"isUnlimited":true})",
       R"(floor.startSession: argument "tariffId" must be a string or null)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":"yes"})",
       R"(floor.startSession: argument "isUnlimited" must be a boolean)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"minutes":1.5})",
       R"(floor.startSession: argument "minutes" must be an integer or null)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"prefill":[]})",
       R"(floor.startSession: argument "prefill" must be an object or null)"},
      {R"([1,2])", "floor.startSession: arguments must be an object"},
      // Instants only in the stored form; amounts finite, above 0, minor units within 64 bits.
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"at":"2026-01-01T09:00:00.000Z","price":1500.5})",
       nullptr},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"at":"2026-01-01T14:00:00.000+05:00"})",
       R"(floor.startSession: argument "at" must be a UTC instant with milliseconds (2026-01-01T09:00:00.000Z) or null)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"at":"2026-01-01T09:00:00Z"})",
       R"(floor.startSession: argument "at" must be a UTC instant with milliseconds (2026-01-01T09:00:00.000Z) or null)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"price":0})",
       R"(floor.startSession: argument "price" must be an amount above 0 and at most 1e15 or null)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"price":-1})",
       R"(floor.startSession: argument "price" must be an amount above 0 and at most 1e15 or null)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"price":1e19})",
       R"(floor.startSession: argument "price" must be an amount above 0 and at most 1e15 or null)"},
      {R"({"tableId":"t1","tariffId":null,"isUnlimited":true,"price":"NaN"})",
       R"(floor.startSession: argument "price" must be an amount above 0 and at most 1e15 or null)"},
  };
  for (const Case& c : cases) {
    runs = 0;
    // The args text is spliced into the envelope as is, so shapes such as a bare array reach
    // binding instead of the JSON reader.
    auto lines = send(std::string(R"({"id":1,"cmd":"floor.startSession","args":)") + c.args + "}");
    ASSERT_EQ(lines.size(), 1u) << c.args;
    Json reply = parseLine(lines[0]);
    EXPECT_EQ(reply["id"], 1);
    if (c.error) {
      EXPECT_EQ(reply["ok"], false) << c.args;
      EXPECT_EQ(reply["error"], c.error) << c.args;
      EXPECT_EQ(runs, 0) << c.args;
    } else {
      EXPECT_EQ(reply["ok"], true) << c.args << " " << lines[0];
      EXPECT_EQ(runs, 1) << c.args;
    }
  }
}

TEST_F(TableFixture, FramingEchoesTheIdAndRefusesWhatItCannotRead) {
  // A string id round-trips; the result is carried whole.
  Json ok = parseLine(send(
      R"({"id":"a-1","cmd":"floor.startSession","args":{"tableId":"t","tariffId":null,"isUnlimited":true,"note":"x"}})")
                          [0]);
  // The whole reply is compared: the string id "a-1" comes back unchanged, ok is true and the
  // handler's result is carried inside "result".
  EXPECT_EQ(ok, Json::parse(R"({"id":"a-1","ok":true,"result":{"tableId":"t","note":"x"}})"));
  runs = 0;

  struct Case {
    const char* text;
    Json id;
    const char* error;
  };
  // When the id cannot be read, the reply carries a null id. Once the id is readable it is echoed,
  // even when cmd is missing or unknown.
  const Case cases[] = {
      {"not json", nullptr, "invalid request: not a JSON object"},
      {"[]", nullptr, "invalid request: not a JSON object"},
      {R"({"cmd":"floor.startSession"})", nullptr, R"(invalid request: "id" must be a number or a string)"},
      {R"({"id":{},"cmd":"floor.startSession"})", nullptr, R"(invalid request: "id" must be a number or a string)"},
      {R"({"id":4})", 4, R"(invalid request: "cmd" must be a command name)"},
      {R"({"id":5,"cmd":"floor.dropEverything","args":{}})", 5, "unknown command: floor.dropEverything"},
      // Missing args read as an empty object, so binding names the argument.
      {R"({"id":6,"cmd":"floor.startSession"})", 6, R"(floor.startSession: missing argument "tableId")"},
  };
  for (const Case& c : cases) {
    auto lines = send(c.text);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    Json reply = parseLine(lines[0]);
    EXPECT_EQ(reply["id"], c.id) << c.text;
    EXPECT_EQ(reply["ok"], false) << c.text;
    EXPECT_EQ(reply["error"], c.error) << c.text;
  }
  // None of the framing refusals reached the handler.
  EXPECT_EQ(runs, 0);
}

// Three misbehaving commands follow: one keeps its reply for later, one answers twice and one
// throws while reading an absent argument.
TEST_F(TableFixture, RepliesAreOneLineAndAnsweredOnce) {
  Reply late;
  table.add("x.late", {}, [&](const Args&, Reply reply) { late = reply; });
  table.add("x.twice", {}, [](const Args&, Reply reply) {
    // The first answer wins and its newline becomes a space, so the reply stays one line. The
    // second call writes nothing, as the single-line assert shows.
    reply(fail("first\nsecond line"));
    reply(Json(1));
  });
  // json("missing") yields null, and reading null as a string throws. The call path must turn this
  // into an error reply naming the command.
  table.add("x.throws", {}, [](const Args& a, Reply) { (void)a.json("missing").get<std::string>(); });

  auto twice = send(R"({"id":1,"cmd":"x.twice"})");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(parseLine(twice[0])["error"], "first second line");

  // A fault inside one command becomes its error reply (the WebAssembly build too).
  auto thrown = send(R"({"id":2,"cmd":"x.throws"})");
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(parseLine(thrown[0])["ok"], false);
  EXPECT_NE(parseLine(thrown[0])["error"].get<std::string>().find("x.throws: internal error"), std::string::npos);

  std::vector<std::string> out;
  // The deferred handler only stores the reply, so nothing is written until it is called.
  handleRequest(table, R"({"id":3,"cmd":"x.late"})", [&](std::string l) { out.push_back(l); });
  EXPECT_TRUE(out.empty());
  late(Json("done"));
  // A second call on the stored reply is dropped, leaving one line that holds "done".
  late(Json("again"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parseLine(out[0])["result"], "done");
}

TEST(EventStream, DeliversOneLineToEachListenerAndStopsAfterUnsubscribe) {
  EventStream events;
  std::vector<std::string> a, b;
  int hb = 0;
  // The first listener removes the second during the first publish, so b must stay empty. This
  // holds only if delivery skips listeners removed mid-walk.
  events.subscribe([&](const std::string& l) {
    a.push_back(l);
    events.unsubscribe(hb);  // a listener leaving mid-delivery is skipped
  });
  // hb is captured by reference, so the unsubscribe inside the first listener sees the handle
  // assigned here.
  hb = events.subscribe([&](const std::string& l) { b.push_back(l); });
  events.publish("toast", Json{{"text", "Table \xff added"}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(b.empty());
  Json ev = parseLine(a[0]);
  EXPECT_EQ(ev["event"], "toast");
  EXPECT_TRUE(ev["data"]["text"].is_string());  // invalid UTF-8 replaced, not thrown
}

// Every platform piece is a fake. platform() wraps them with the database opener each test
// supplies, so a test controls whether the store starts.
struct AppFixture : ::testing::Test {
  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::MemoryKeyValueStore kv;
  testing::SeededRandom random;
  testing::CaptureLog log;

  CorePlatform platform(Store::Opener opener) {
    return CorePlatform{std::move(opener), kv, clock, timers, random, log, nullptr};
  }
};

// The opener fails on purpose. start() runs twice but the opener is called once, because a second
// start returns early. The failure text is prefixed with kDbStartFailedPrefix and kept for the
// rest of the run.
TEST_F(AppFixture, DatabaseThatCannotStartClosesTheGateWithItsMessage) {
  int opens = 0;
  CoreApp app(platform([&]() -> Result<std::unique_ptr<Database>> {
    ++opens;
    return fail("Couldn't create app config dir");
  }));
  std::vector<Json> seen;
  auto client = app.connect([&](const std::string& line) { seen.push_back(Json::parse(line)); });
  app.start();
  app.start();
  EXPECT_EQ(opens, 1);
  EXPECT_FALSE(app.dbReady());
  std::vector<Json> appEvents;
  for (auto& m : seen)
    if (m["event"] == "app") appEvents.push_back(m["data"]);
  // publishApp sends an app event only when the snapshot differs from the one the page last got,
  // so repeated publishes collapse to this single event.
  ASSERT_EQ(appEvents.size(), 1u);
  EXPECT_EQ(appEvents[0]["dbReady"], false);
  EXPECT_EQ(appEvents[0]["dbError"], "Local database failed to start: Couldn't create app config dir");
  EXPECT_FALSE(app.scope().ready);

  // Requests go to the page that sent them; refused commands change nothing.
  seen.clear();
  // "../ru" holds '.' and '/', which plausibleLocale refuses, so the page keeps the default "ru".
  app.receive(client, R"({"id":1,"cmd":"app.setLocale","args":{"locale":"../ru"}})");
  // Without a light bridge the request passes binding and the draft check. The send step then
  // refuses it with the desktop-only text, which is passed back unchanged.
  app.receive(client, R"({"id":2,"cmd":"light.test","args":{"driver":"http_relay","config":{},"on":true}})");
  // Listing ports with no light bridge gives an empty array rather than an error.
  app.receive(client, R"({"id":3,"cmd":"light.listSerialPorts"})");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["error"], R"(app.setLocale: "locale" is not a locale code)");
  EXPECT_EQ(app.locale(), "ru");
  EXPECT_EQ(seen[1]["error"], "Hardware light control is only available in the desktop app.");
  EXPECT_EQ(seen[2]["result"], Json::array());

  app.disconnect(client);
  // After disconnect, receive finds no client and returns, so nothing more is written.
  app.receive(client, R"({"id":4,"cmd":"app.hello"})");
  EXPECT_EQ(seen.size(), 3u);
}

// A relay host that records what it was asked to send.
struct RecordingLight : LightBridge {
  // Pairs of driver and the exact configuration text the command handed to the host.
  std::vector<std::pair<std::string, std::string>> sent;  // driver, configuration text
  bool available() const override { return true; }
  void toggleLight(const std::string& driver, const std::string& config, bool,
                   std::function<void(Status)> done) override {
    sent.emplace_back(driver, config);
    done(okStatus());
  }
  Result<std::vector<std::string>> listSerialPorts() override { return std::vector<std::string>{}; }
};

// Four requests go in but only two reach the bridge. The first has its url trimmed and its empty
// pin stored as "0", as a save would store them. A draft with a numeric pin is refused by
// LightDraft::fromJson, and a request with neither draft nor config is refused outright.
TEST_F(AppFixture, TheLightTestSendsWhatASaveOfTheFieldsWouldStore) {
  RecordingLight light;
  CorePlatform p = platform([]() -> Result<std::unique_ptr<Database>> { return fail("no database"); });
  p.light = &light;
  CoreApp app(std::move(p));
  app.start();
  std::vector<Json> seen;
  auto client = app.connect([&](const std::string& line) { seen.push_back(Json::parse(line)); });
  // Whatever the page received on connecting is dropped, so only what these requests produce is
  // counted.
  seen.clear();
  app.receive(
      client,
      R"({"id":1,"cmd":"light.test","args":{"driver":"http_relay","draft":{"preset":"shelly","url":" http://r ","pin":""},"on":true}})");
  app.receive(client,
              R"({"id":2,"cmd":"light.test","args":{"driver":"mqtt","config":"{\"broker\":\"b\"}","on":false}})");
  app.receive(client, R"({"id":3,"cmd":"light.test","args":{"driver":"mqtt","draft":{"pin":1},"on":true}})");
  app.receive(client, R"({"id":4,"cmd":"light.test","args":{"driver":"mqtt","on":true}})");
  ASSERT_EQ(light.sent.size(), 2u);
  EXPECT_EQ(light.sent[0].second, R"({"preset":"shelly","url":"http://r","pin":"0"})");
  EXPECT_EQ(light.sent[1].second, R"({"broker":"b"})");
  std::vector<Json> replies;
  for (auto& m : seen)
    if (m.contains("id")) replies.push_back(m);
  // Only messages carrying an id are replies; app, floor and toast events are ignored.
  ASSERT_EQ(replies.size(), 4u);
  // An HTTP relay's answer confirms the switch (worded in the program's language, Russian at first);
  // an MQTT publish only leaves.
  EXPECT_EQ(replies[0]["result"],
            (Json{{"ok", true}, {"confirmed", true}, {"text", "Связь установлена — свет включён"}}));
  // An MQTT publish cannot report what the device did, so confirms is false even though the send
  // succeeded.
  EXPECT_EQ(replies[1]["result"]["confirmed"], false);
  EXPECT_EQ(replies[2]["error"], R"(light.test: light draft: "pin" must be a string)");
  EXPECT_EQ(replies[3]["error"],
            R"(light.test: argument "draft" must be an object, or "config" an object or a string)");
}

TEST_F(AppFixture, LocaleAndSignOutPublishTheAppState) {
  // The stored account holds a refresh token but no access token, so the account gate waits for a
  // renewal before it opens.
  kv.values["kivora-billiard-auth"] =
      R"({"state":{"refreshToken":"r1","user":{"email":"a@b.c"},"business":{"id":"b1","name":"Hall","currency":"KZT"},"role":"owner","permissions":[],"deviceId":"d1"},"version":0})";
  CoreApp app(platform([]() -> Result<std::unique_ptr<Database>> { return fail("no database"); }));
  app.start();
  // Holding only a refresh token, the gate opens once the renewal settled;
  // this host has no network, so it fails at once.
  EXPECT_FALSE(app.authReady());
  // runDue runs the scheduled renewal. It fails at once without a network and settles the gate.
  timers.runDue();
  EXPECT_TRUE(app.authReady());
  std::vector<Json> seen;
  auto client = app.connect([&](const std::string& line) { seen.push_back(Json::parse(line)); });

  app.receive(client, R"({"id":1,"cmd":"app.hello"})");
  ASSERT_EQ(seen.size(), 1u);
  const Json& hello = seen[0]["result"];
  EXPECT_EQ(hello["auth"]["isAuthenticated"], true);
  EXPECT_EQ(hello["auth"]["ready"], true);
  EXPECT_EQ(hello["auth"]["business"]["id"], "b1");
  EXPECT_EQ(hello["locale"], "ru");
  EXPECT_EQ(hello["lightAvailable"], false);
  // The refresh token "r1" must not appear anywhere in what the page is sent.
  EXPECT_EQ(hello.dump().find("r1"), std::string::npos);  // the token never leaves the core

  seen.clear();
  app.receive(client, R"({"id":2,"cmd":"app.setLocale","args":{"locale":"pt_BR"}})");
  app.receive(client, R"({"id":3,"cmd":"auth.signOut"})");
  // The floor follows the account on its own; its events are not counted here.
  std::erase_if(seen, [](const Json& m) { return m.value("event", "") == "floor"; });
  std::vector<std::string> kinds;
  for (auto& m : seen) kinds.push_back(m.contains("event") ? m["event"].get<std::string>() : "reply");
  // Each command's app event comes before its reply. setLocale publishes inside its handler, and
  // sign-out changes the auth state, whose listener publishes before the reply is written.
  EXPECT_EQ(kinds, (std::vector<std::string>{"app", "reply", "app", "reply"}));
  EXPECT_EQ(seen[0]["data"]["locale"], "pt_BR");
  EXPECT_EQ(seen[2]["data"]["auth"]["isAuthenticated"], false);
  // Signing out clears the account but keeps the stored deviceId.
  EXPECT_EQ(Json::parse(kv.values["kivora-billiard-auth"])["state"]["deviceId"], "d1");
}

}  // namespace
}  // namespace kivora::api
