// The account commands against a scripted service and a real SQLite store:
// what goes out (trimmed, undecorated, "KZT" and "billiard"), the one-line
// refusals, verification then sign-in, and the wipe on a change of business.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/api/core_app.h"
#include "core/platform/testing/fake_network.h"
#include "core/platform/testing/fakes.h"
#include "core/platform/testing/sqlite.h"

namespace kivora::api {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpClient;

// A result complete enough to be stored: both tokens non-empty and a business id. `access` varies
// between sign-ins so a test can tell from state().accessToken which one was kept, e.g. "acc-1"
// after a cancelled switch to "acc-2".
Json signInResult(const std::string& business, const std::string& access = "acc-1") {
  return Json{{"accessToken", access},
              {"refreshToken", "ref-1"},
              {"user", {{"email", "op@hall.kz"}, {"name", "Op"}}},
              {"business", {{"id", business}, {"name", "Hall " + business}, {"currency", "KZT"}}},
              {"role", "owner"},
              {"permissions", {"tables.edit"}}};
}

// Each test runs a CoreApp over a real SQLite directory, a fake clock and timers, an in-memory
// key-value store and a scripted HTTP client whose requests wait in http.pending until the test
// answers them.
struct AccountCommandsTest : ::testing::Test {
  // The process id and the test's name make the directory unique, so parallel runs and earlier
  // tests leave nothing this test reads.
  fs::path dir = fs::temp_directory_path() / ("kivora-account-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<testing::Sqlite> sql;
  testing::FakeClock clock;
  // The timers run on the fake clock, so only timers.advance fires sign-out's polls and the
  // renewal's retry delay.
  testing::FakeTimers timers{clock};
  testing::MemoryKeyValueStore kv;
  testing::SeededRandom random;
  testing::CaptureLog log;
  FakeHttpClient http;
  std::unique_ptr<CoreApp> app;
  std::vector<Json> lines;
  CoreApp::ClientId page = 0;
  int nextId = 1;

  void SetUp() override {
    fs::remove_all(dir);
    sql = std::make_unique<testing::Sqlite>(dir.string());
    boot();
  }
  // Used by SetUp, by fresh() and by the wake test after it has written a stored sign-in into
  // `kv`.
  void boot() {
    // The old app is destroyed before the new one is built, so two apps never hold the store or
    // the timers at once.
    app.reset();
    app = std::make_unique<CoreApp>(CorePlatform{[this]() -> Result<std::unique_ptr<Database>> { return sql->open(); },
                                                 kv, clock, timers, random, log, nullptr, &http, nullptr});
    app->start();
    lines.clear();
    // Every line the app sends this page is parsed and kept, replies and "app" events alike, for
    // reply() and lastApp() to search.
    page = app->connect([this](const std::string& line) { lines.push_back(Json::parse(line)); });
    // English for this page, so the refusal texts and money examples below compare against English
    // wording.
    call("app.setLocale", {{"locale", "en"}});
  }
  void TearDown() override {
    app.reset();
    sql.reset();
    fs::remove_all(dir);
  }
  // Sends a command; answers its reply when it came (null when still pending).
  int send(const std::string& cmd, Json args) {
    // Ids rise from 1 within each test, so a reply is found by its id even when answers arrive out
    // of order.
    const int id = nextId++;
    app->receive(page, Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return id;
  }
  Json reply(int id) const {
    for (auto& l : lines)
      if (l.contains("id") && l["id"] == id) return l;
    return nullptr;
  }
  Json call(const std::string& cmd, Json args) { return reply(send(cmd, std::move(args))); }
  // The index of the first pending request to `path`; fails the test when none.
  size_t pendingTo(const std::string& path) const {
    for (size_t i = 0; i < http.pending.size(); ++i)
      if (http.pending[i].request.url.find(path) != std::string::npos) return i;
    // Returns 0 only so the function has a value; the test is already marked failed.
    ADD_FAILURE() << "no request to " << path;
    return 0;
  }
  // A device as installed: no database, no stored record, nothing in flight.
  void fresh() {
    // The app goes before the database it holds; clearing `kv` removes the stored sign-in, so the
    // next boot starts signed out with a new device id.
    app.reset();
    sql.reset();
    fs::remove_all(dir);
    kv.values.clear();
    http.pending.clear();
    sql = std::make_unique<testing::Sqlite>(dir.string());
    boot();
  }
  void signIn(const std::string& business, const std::string& access = "acc-1") {
    send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
    http.respondJson(200, signInResult(business, access));
    // Confirms the sign-in was stored; a failed ASSERT here returns only from this helper, and the
    // calling test goes on marked failed.
    ASSERT_EQ(app->scope().businessId, business);
  }
  Json lastApp() const {
    // Walks back from the newest line so the state the app published last is returned.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->value("event", "") == "app") return (*it)["data"];
    return nullptr;
  }
  int64_t count(const std::string& table) {
    // Dereferences the database and the rows unchecked, so it is used only on tables the schema
    // has.
    auto rows = (*app->store().database())->select("SELECT COUNT(*) AS n FROM " + table);
    return (*rows)[0].toJson()["n"].get<int64_t>();
  }
  void seedRows(const std::string& business) {
    Database* db = *app->store().database();
    // One table and one tariff row of `business`, so the device holds rows for
    // holdsAnotherBusiness to find and for a wipe to remove; 'x' fills the timestamp columns.
    ASSERT_TRUE(
        db->execute("INSERT INTO billiard_tables (id, business_id, name, type, status, created_at, "
                    "updated_at) VALUES ('t1', ?, 'T1', 'pool', 'idle', 'x', 'x')",
                    {business}));
    ASSERT_TRUE(
        db->execute("INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, "
                    "created_at, updated_at) VALUES ('f1', ?, '1h', 60, 1000, 'x', 'x')",
                    {business}));
  }
};

TEST_F(AccountCommandsTest, LoginSendsTrimmedUndecoratedRequestAndPublishesTheAccount) {
  // The e-mail is padded and the password holds spaces: only the e-mail is trimmed, the password
  // goes out as typed.
  int id = send("auth.login", {{"email", "  op@hall.kz "}, {"password", " secret pw "}});
  ASSERT_EQ(http.pending.size(), 1u);
  const HttpRequest& r = http.pending[0].request;
  EXPECT_EQ(r.url, "http://127.0.0.1:8787/api/v1/auth/login");
  EXPECT_EQ(Json::parse(r.body), (Json{{"email", "op@hall.kz"}, {"password", " secret pw "}}));
  // A sign-in request carries no authorization, device or app header.
  for (const char* h : {"Authorization", "X-Kivora-Device", "X-Kivora-App"})
    EXPECT_EQ(FakeHttpClient::header(r, h), "") << h;
  // Null because the request still waits in the fake client, so the command has not answered yet.
  EXPECT_TRUE(reply(id).is_null());

  http.respondJson(200, signInResult("biz-1"));
  EXPECT_EQ(reply(id)["ok"], true);
  EXPECT_EQ(app->auth().state().accessToken, "acc-1");
  const Json a = lastApp();
  EXPECT_EQ(a["auth"]["isAuthenticated"], true);
  EXPECT_EQ(a["auth"]["ready"], true);
  EXPECT_EQ(a["auth"]["business"],
            (Json{{"id", "biz-1"}, {"name", "Hall biz-1"}, {"currency", "KZT"}, {"currencyText", "KZT ₸"}}));
  // The result's user name is dropped; only the e-mail reaches the page.
  EXPECT_EQ(a["auth"]["user"], (Json{{"email", "op@hall.kz"}}));
  EXPECT_EQ(a["sync"]["pendingCount"], 0);
  // Neither the access token nor the password appears in anything sent to the page or written to
  // the log.
  for (auto& l : lines) {
    EXPECT_EQ(l.dump().find("acc-1"), std::string::npos);
    EXPECT_EQ(l.dump().find("secret"), std::string::npos);
  }
  for (auto& l : log.lines) EXPECT_EQ(l.second.find("secret"), std::string::npos);
}

TEST_F(AccountCommandsTest, RefusalsAnswerTheServiceMessageElseTheGenericText) {
  const std::string generic = "Something went wrong. Check your details and connection.";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {401, R"({"statusCode":401,"message":"Invalid credentials"})", "Invalid credentials"},
      {400, R"({"message":["email must be an email","password is too short"]})",
       "email must be an email, password is too short"},
      {500, "<html>oops</html>", generic},
      {200, R"({"accessToken":"x"})", generic},  // an answer without business
      // A code this program knows is said in the operator's words, whatever the service wrote.
      {401, R"({"statusCode":401,"code":"invalid_credentials","message":"Invalid email or password"})",
       "Wrong e-mail or password"},
      {429, R"({"statusCode":429,"code":"too_many_attempts","message":"Too many attempts, try again later"})",
       "Too many attempts. Wait a little and try again"},
      {418, R"({"statusCode":418,"code":"teapot","message":"I am a teapot"})", "I am a teapot"},
  };
  // Each case is one login answered with a status and raw body. A message list is joined with ",
  // "; HTML has no message, so the generic text; a 200 without refresh token or business passes
  // the HTTP check but cannot be stored, so generic too; the known codes are replaced by
  // dictionary text, while the unknown "teapot" keeps the service's words.
  for (const Case& c : cases) {
    int id = send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
    http.respond(c.status, c.body);
    EXPECT_EQ(reply(id)["error"], c.expected) << c.body;
  }
  int id = send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  // A transport failure brings no body, so neither code nor message: the generic text.
  http.fail("timed out after 20000 ms", true);
  EXPECT_EQ(reply(id)["error"], generic);
  EXPECT_FALSE(app->auth().isAuthenticated());

  // In a Russian form the refusal is Russian.
  send("app.setLocale", {{"locale", "ru"}});
  // This page is now Russian, so the known code email_taken maps to the Russian dictionary entry
  // instead of the service's English message.
  id = send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  http.respond(409, R"({"statusCode":409,"code":"email_taken","message":"An account with this email already exists"})");
  EXPECT_EQ(reply(id)["error"], "Аккаунт с этим адресом уже есть");
}

TEST_F(AccountCommandsTest, RegistrationChoosesTheHallsCurrencyFromTheOfferedList) {
  // KZT comes first; its example is 1234.5 written by the English locale with two minor digits,
  // "₸1,234.50".
  const Json offered = call("auth.currencies", Json::object())["result"];
  ASSERT_TRUE(offered.is_array());
  EXPECT_EQ(offered[0]["code"], "KZT");
  EXPECT_EQ(offered[0]["label"], "KZT ₸");
  EXPECT_EQ(offered[0]["example"], "₸1,234.50");

  struct Case {
    Json currency;  // null: none chosen
    const char* sent;
  };
  // No choice sends the default KZT; listed codes go out unchanged.
  const Case chosen[] = {{nullptr, "KZT"}, {"EUR", "EUR"}, {"JPY", "JPY"}};
  for (const Case& c : chosen) {
    http.pending.clear();
    Json args{{"name", "Ann"}, {"businessName", "Cue"}, {"email", "ann@club.kz"}, {"password", "12345678"}};
    if (!c.currency.is_null()) args["currency"] = c.currency;
    send("auth.register", args);
    ASSERT_EQ(http.pending.size(), 1u) << c.sent;
    EXPECT_EQ(Json::parse(http.pending[0].request.body)["currency"], c.sent);
  }
  // A code outside the list never reaches the service.
  for (const char* refused : {"XYZ", "eur", ""}) {
    // The match is exact: lowercase "eur" and the empty string are refused like an unknown code,
    // and before any request, so http.pending stays empty.
    http.pending.clear();
    const Json r = call("auth.register", {{"name", "Ann"},
                                          {"businessName", "Cue"},
                                          {"email", "ann@club.kz"},
                                          {"password", "12345678"},
                                          {"currency", refused}});
    EXPECT_EQ(r["ok"], false) << refused;
    EXPECT_TRUE(http.pending.empty()) << refused;
  }
}

TEST_F(AccountCommandsTest, EachPageReadsTheAccountAndRefusalsInItsOwnLanguage) {
  std::vector<Json> other;
  // A second page set to Russian; both pages share one app and one signed-in account.
  const CoreApp::ClientId ru = app->connect([&](const std::string& line) { other.push_back(Json::parse(line)); });
  app->receive(ru, Json{{"id", "l"}, {"cmd", "app.setLocale"}, {"args", {{"locale", "ru"}}}}.dump());
  Json login = signInResult("biz-eu");
  login["business"]["currency"] = "EUR";
  send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  http.respondJson(200, login);
  auto lastOf = [](const std::vector<Json>& seen) {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->value("event", "") == "app") return (*it)["data"];
    return Json(nullptr);
  };
  // Each page's "app" event carries its own locale, while the currency text reads "EUR €" in both.
  EXPECT_EQ(lastApp()["locale"], "en");
  EXPECT_EQ(lastOf(other)["locale"], "ru");
  EXPECT_EQ(lastApp()["auth"]["business"]["currency"], "EUR");
  EXPECT_EQ(lastApp()["auth"]["business"]["currencyText"], "EUR €");
  EXPECT_EQ(lastOf(other)["auth"]["business"]["currencyText"], "EUR €");

  // The same refusal, answered to each page in its language.
  app->auth().clearAuth();
  // Both pages log in while signed out; each refusal is worded in the language its own page had
  // when the command arrived.
  const int mine = send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  app->receive(ru, Json{{"id", "r"}, {"cmd", "auth.login"}, {"args", {{"email", "a@b.c"}, {"password", "p"}}}}.dump());
  // Each pass answers the first login still pending, so both requests get the same 401 body.
  for (int i = 0; i < 2; ++i)
    http.respond(401, R"({"code":"invalid_credentials","message":"Invalid email or password"})",
                 pendingTo("/auth/login"));
  EXPECT_EQ(reply(mine)["error"], i18n::translate("en", "auth.error.invalidCredentials"));
  Json theirs;
  for (const Json& l : other)
    if (l.value("id", Json()) == "r") theirs = l;
  EXPECT_EQ(theirs["error"], i18n::translate("ru", "auth.error.invalidCredentials"));
  // Guards the test itself: if the two translations were equal, the per-page checks above would
  // prove nothing.
  EXPECT_NE(theirs["error"], reply(mine)["error"]);
  app->disconnect(ru);
}

TEST_F(AccountCommandsTest, RegistrationAsksForTheCodeThenVerifyingSignsIn) {
  int id =
      send("auth.register",
           {{"name", " Ann "}, {"businessName", " Cue Club "}, {"email", " ann@club.kz "}, {"password", "12345678"}});
  // Name, e-mail and business name are trimmed, the password is not; currency defaults to KZT and
  // businessType is always "billiard".
  EXPECT_EQ(Json::parse(http.pending[0].request.body), (Json{{"name", "Ann"},
                                                             {"email", "ann@club.kz"},
                                                             {"password", "12345678"},
                                                             {"businessName", "Cue Club"},
                                                             {"currency", "KZT"},
                                                             {"businessType", "billiard"}}));
  EXPECT_TRUE(http.pending[0].request.url.ends_with("/auth/register"));
  // With verificationRequired the reply carries only that flag and nothing is stored.
  http.respondJson(201, {{"verificationRequired", true}});
  EXPECT_EQ(reply(id)["result"], (Json{{"verificationRequired", true}}));
  EXPECT_FALSE(app->auth().isAuthenticated());

  // A wrong code: the service's text, still signed out.
  id = send("auth.verifyEmail", {{"email", "ann@club.kz"}, {"code", " 000000 "}, {"password", "12345678"}});
  EXPECT_EQ(Json::parse(http.pending[0].request.body), (Json{{"email", "ann@club.kz"}, {"code", "000000"}}));
  // This body has no `code`, so the service's own message is the refusal.
  http.respondJson(400, {{"message", "Invalid code"}});
  EXPECT_EQ(reply(id)["error"], "Invalid code");

  id = send("auth.verifyEmail", {{"email", "ann@club.kz"}, {"code", "123456"}, {"password", "12345678"}});
  EXPECT_TRUE(http.pending[0].request.url.ends_with("/auth/verify-email"));
  // An empty 200 from verify-email is enough: the command then logs in as a second request, with
  // the e-mail and password kept from its own arguments.
  http.respond(200, "");
  ASSERT_EQ(http.pending.size(), 1u);
  EXPECT_TRUE(http.pending[0].request.url.ends_with("/auth/login"));
  EXPECT_EQ(Json::parse(http.pending[0].request.body), (Json{{"email", "ann@club.kz"}, {"password", "12345678"}}));
  http.respondJson(200, signInResult("biz-new"));
  EXPECT_EQ(reply(id)["ok"], true);
  EXPECT_EQ(app->scope().businessId, "biz-new");

  // Registration without verification signs in at once.
  app->auth().clearAuth();
  id =
      send("auth.register", {{"name", "Bo"}, {"businessName", "Bo's"}, {"email", "bo@x.kz"}, {"password", "12345678"}});
  // The first sign-in's synchronisation waits in front of it.
  ASSERT_TRUE(http.pending.back().request.url.ends_with("/auth/register"));
  // Answered by index because the register request is the last pending one.
  http.respondJson(201, signInResult("biz-bo"), http.pending.size() - 1);
  // The answer handed through finish, {verificationRequired: false}, becomes the result once the
  // sign-in is stored.
  EXPECT_EQ(reply(id)["result"], (Json{{"verificationRequired", false}}));
  EXPECT_EQ(app->scope().businessId, "biz-bo");
}

TEST_F(AccountCommandsTest, AnotherBusinessEmptiesLocalDataAndQueueTheSameOneKeepsThem) {
  send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  http.respondJson(200, signInResult("biz-1"));
  seedRows("biz-1");
  // One queued change and a pull cursor of "57", so both keeping and emptying are visible.
  app->sync().queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}});
  http.pending.clear();  // the push it started
  app->sync().setPullCursor("57");

  // Same business again (the sign-in screen reached without signing out).
  send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  // Same business while still signed in: rows, queue and cursor are all kept.
  http.respondJson(200, signInResult("biz-1", "acc-2"));
  EXPECT_EQ(count("billiard_tables"), 1);
  EXPECT_EQ(app->sync().pendingCount(), 1u);
  EXPECT_EQ(app->sync().lastSyncVersion(), "57");

  int id = send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  http.respondJson(200, signInResult("biz-2", "acc-3"));
  // Another business with one unsent change is held and answered with the count; nothing changes
  // until confirmSwitch.
  EXPECT_EQ(reply(id)["result"], (Json{{"confirmSwitch", {{"unsent", 1}}}}));
  ASSERT_EQ(call("auth.confirmSwitch", {{"proceed", true}})["ok"], true);
  EXPECT_EQ(count("billiard_tables"), 0);
  EXPECT_EQ(count("billiard_tariffs"), 0);
  EXPECT_EQ(app->sync().pendingCount(), 0u);
  // The confirmed switch also set the pull cursor back to "0".
  EXPECT_EQ(app->sync().lastSyncVersion(), "0");
  EXPECT_EQ(app->scope().businessId, "biz-2");
}

TEST_F(AccountCommandsTest, SignOutKeepsDeviceQueueAndData) {
  send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  http.respondJson(200, signInResult("biz-1"));
  seedRows("biz-1");
  app->sync().queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}});
  const std::string device = app->auth().state().deviceId;
  // `confirmed` signs out at once, without pushing or asking, although one change is queued.
  EXPECT_EQ(call("auth.signOut", {{"confirmed", true}})["ok"], true);
  EXPECT_FALSE(app->auth().isAuthenticated());
  // The published state no longer names a business.
  EXPECT_EQ(lastApp()["auth"]["business"], nullptr);
  EXPECT_EQ(app->auth().state().deviceId, device);
  EXPECT_EQ(app->sync().pendingCount(), 1u);
  EXPECT_EQ(count("billiard_tables"), 1);
}

TEST_F(AccountCommandsTest, AfterSignOutAnotherBusinessStillEmptiesTheEarlierHallsDataAndQueue) {
  send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  http.respondJson(200, signInResult("biz-1"));
  seedRows("biz-1");
  // This queued change names biz-1 in its payload; after sign-out the account no longer knows the
  // business, so this field and the seeded rows are what the device is judged by.
  app->sync().queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}, {"business_id", "biz-1"}});
  http.pending.clear();
  ASSERT_EQ(call("auth.signOut", {{"confirmed", true}})["ok"], true);

  // The same hall again keeps everything.
  send("auth.login", {{"email", "a@b.c"}, {"password", "p"}});
  // Signed out, so the rows and the queue are asked; both name biz-1, so nothing is wiped or held.
  http.respondJson(200, signInResult("biz-1", "acc-2"));
  EXPECT_EQ(count("billiard_tables"), 1);
  EXPECT_EQ(app->sync().pendingCount(), 1u);
  http.pending.clear();
  ASSERT_EQ(call("auth.signOut", {{"confirmed", true}})["ok"], true);

  // Another hall: the earlier one's rows and queued change are gone, not pushed into this account
  // (once the operator agreed to lose the unsent change).
  int id = send("auth.login", {{"email", "b@b.c"}, {"password", "p"}});
  http.respondJson(200, signInResult("biz-2", "acc-3"));
  // biz-2 differs from the queued change's business_id, so the sign-in is held and the rows stay
  // until the operator agrees.
  EXPECT_EQ(reply(id)["result"], (Json{{"confirmSwitch", {{"unsent", 1}}}}));
  EXPECT_EQ(count("billiard_tables"), 1);
  ASSERT_EQ(call("auth.confirmSwitch", {{"proceed", true}})["ok"], true);
  EXPECT_EQ(count("billiard_tables"), 0);
  EXPECT_EQ(count("billiard_tariffs"), 0);
  EXPECT_EQ(app->sync().pendingCount(), 0u);
  EXPECT_EQ(app->scope().businessId, "biz-2");
  // No request sent after the switch may carry the earlier hall's id.
  for (auto& p : http.pending) EXPECT_EQ(p.request.body.find("biz-1"), std::string::npos) << p.request.url;
}

TEST_F(AccountCommandsTest, SignOutSendsWhatWaitsFirstAndAsksOnlyWhenSomethingStaysUnsent) {
  struct Case {
    const char* name;
    int pushStatus;  // the service's answer to the sign-out's push (0: no answer, network down)
    bool signedOut;
  };
  // The sign-out push is accepted, gets no answer (network down), or meets a service error.
  for (const Case& c : {Case{"all sent", 200, true}, Case{"service away", 0, false}, Case{"service error", 500, false}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from an installed device, so one case's queue, timers and stored sign-in
    // cannot leak into the next.
    fresh();
    signIn("biz-1");
    http.pending.clear();  // the initial synchronisation, not looked at here
    // Queuing starts a push at once; sign-out finds it in flight and polls every 250 ms, at most
    // 100 times, until it ends.
    app->sync().queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}, {"business_id", "biz-1"}});
    // The hand-over's own push is under way: sign-out waits for it, then sends again.
    const int id = send("auth.signOut", Json::object());
    EXPECT_TRUE(reply(id).is_null()) << "the page shows the button sending meanwhile";
    auto answerPush = [&] {
      const size_t at = pendingTo("/sync/push");
      if (c.pushStatus == 0)
        http.fail("connection refused", false, at);
      else if (c.pushStatus == 200)
        http.respondJson(200, Json{{"serverVersion", "9"}, {"results", Json::array()}}, at);
      else
        http.respondJson(c.pushStatus, Json{{"message", "down"}}, at);
    };
    answerPush();
    // The poll fires after the first push is answered: when it succeeded nothing is pending and
    // sign-out completes, otherwise sign-out sends a push of its own.
    timers.advance(250);
    if (!c.signedOut) {
      answerPush();  // sign-out's own push
      timers.advance(250);
    }
    ASSERT_FALSE(reply(id).is_null());
    EXPECT_EQ(reply(id)["result"]["signedOut"], c.signedOut);
    EXPECT_EQ(reply(id)["result"]["unsent"], c.signedOut ? 0 : 1);
    // Not confirmed: the device stays signed in, as a cancel on the page would leave it.
    EXPECT_EQ(app->auth().isAuthenticated(), !c.signedOut) << "Cancel keeps the device signed in";
    if (!c.signedOut) {
      // The operator agrees: signed out, the change kept for the next sign-in to this hall.
      EXPECT_EQ(call("auth.signOut", {{"confirmed", true}})["result"], (Json{{"signedOut", true}, {"unsent", 1}}));
      EXPECT_FALSE(app->auth().isAuthenticated());
      EXPECT_EQ(app->sync().pendingCount(), 1u);
      EXPECT_EQ(count("billiard_tables"), 0) << "(no rows were seeded)";
    }
  }
}

TEST_F(AccountCommandsTest, RefusedChangesCountAsUnsentAndAreSentAgainOrDiscardedByTheirId) {
  signIn("biz-1");
  http.pending.clear();
  // A change sent and refused by the service: refused changes count as unsent but not as pending,
  // so no push sends them by itself.
  app->sync().enqueuePush(SyncOperation{"billiard_tables", "t1", "upsert",
                                        Json{{"id", "t1"}, {"business_id", "biz-1"}, {"name", "Corner"}}, "", "op-1"});
  app->sync().completePush({"op-1"}, "4", {{"billiard_tables", "t1", "name taken", "", "op-1"}});
  const Json a = lastApp();
  EXPECT_EQ(a["sync"]["refusedCount"], 1);
  EXPECT_EQ(a["sync"]["summary"], "refused");
  const Json item = a["sync"]["refused"][0];
  EXPECT_EQ(item["id"], "op-1");
  // The label is the payload's name.
  EXPECT_EQ(item["label"], "Corner");
  EXPECT_EQ(item["error"], "name taken");
  EXPECT_EQ(item["entity"], "billiard_tables");

  // Nothing can go out on its own: sign-out asks at once, sending nothing.
  EXPECT_EQ(call("auth.signOut", Json::object())["result"], (Json{{"signedOut", false}, {"unsent", 1}}));
  EXPECT_TRUE(http.pending.empty());

  // An unknown id fails and changes nothing.
  EXPECT_EQ(call("sync.resendRefused", {{"id", "nope"}})["ok"], false);
  EXPECT_EQ(call("sync.resendRefused", {{"id", "op-1"}})["ok"], true);
  EXPECT_EQ(app->sync().refused().size(), 0u);
  ASSERT_EQ(app->sync().pendingCount(), 1u);
  EXPECT_NE(app->sync().pendingOps()[0].opId, "op-1") << "a new attempt, under a new id";
  // Resending queues the change and starts a push whose body still carries the payload.
  const size_t push = pendingTo("/sync/push");
  EXPECT_NE(http.pending[push].request.body.find("Corner"), std::string::npos);
  // The service answers failed for the same entity, so the change is refused again under the newer
  // error.
  http.respondJson(200,
                   Json{{"serverVersion", "5"},
                        {"results", Json::array({Json{{"entity", "billiard_tables"}, {"entityId", "t1"},
                                                      {"status", "failed"}, {"error", "still taken"}}})}},
                   push);
  ASSERT_EQ(app->sync().refused().size(), 1u);
  EXPECT_EQ(lastApp()["sync"]["refused"][0]["error"], "still taken");
  // Discarding takes the new attempt's id, read back from refused(), not op-1.
  EXPECT_EQ(call("sync.discardRefused", {{"id", app->sync().refused()[0].op.opId}})["ok"], true);
  EXPECT_EQ(lastApp()["sync"]["refusedCount"], 0);
  // With nothing refused or queued, an unconfirmed sign-out signs out at once.
  EXPECT_EQ(call("auth.signOut", Json::object())["result"], (Json{{"signedOut", true}, {"unsent", 0}}));
}

TEST_F(AccountCommandsTest, AnotherHallOnADeviceWithUnsentChangesWaitsForTheOperatorsWord) {
  signIn("biz-1");
  seedRows("biz-1");
  http.pending.clear();
  app->sync().queueUpsert("billiard_tables", "t1", Json{{"id", "t1"}, {"business_id", "biz-1"}});
  http.pending.clear();

  // Cancel: the device stays with the first hall, everything kept.
  int id = send("auth.login", {{"email", "b@b.c"}, {"password", "p"}});
  // The device is signed in to biz-1, so a different business is held whatever rows it holds.
  http.respondJson(200, signInResult("biz-2", "acc-2"));
  EXPECT_EQ(reply(id)["result"], (Json{{"confirmSwitch", {{"unsent", 1}}}}));
  EXPECT_EQ(app->scope().businessId, "biz-1");
  // Cancel answers null and leaves the token, scope, rows and queue as they were.
  EXPECT_EQ(call("auth.confirmSwitch", {{"proceed", false}})["ok"], true);
  EXPECT_EQ(app->scope().businessId, "biz-1");
  EXPECT_EQ(app->auth().state().accessToken, "acc-1");
  EXPECT_EQ(count("billiard_tables"), 1);
  EXPECT_EQ(app->sync().pendingCount(), 1u);
  // The cancel consumed the held sign-in, so a later confirmation has nothing to act on and fails.
  EXPECT_EQ(call("auth.confirmSwitch", {{"proceed", true}})["ok"], false) << "nothing is held any more";

  // Registration asks the same way and completes with its own answer.
  id = send("auth.register", {{"name", "Bo"}, {"businessName", "Bo's"}, {"email", "bo@x.kz"}, {"password", "12345678"}});
  // Registration passes through the same check; the held answer is its own {verificationRequired:
  // false}, which confirmSwitch returns.
  http.respondJson(201, signInResult("biz-3", "acc-3"), pendingTo("/auth/register"));
  EXPECT_EQ(reply(id)["result"], (Json{{"confirmSwitch", {{"unsent", 1}}}}));
  EXPECT_EQ(call("auth.confirmSwitch", {{"proceed", true}})["result"], (Json{{"verificationRequired", false}}));
  EXPECT_EQ(app->scope().businessId, "biz-3");
  EXPECT_EQ(count("billiard_tables"), 0);
  EXPECT_EQ(app->sync().unsentCount(), 0u);
  // The held result stays inside the app until confirmed, and even then its access token is never
  // published.
  for (auto& l : lines) EXPECT_EQ(l.dump().find("acc-3"), std::string::npos) << "a held token never reaches the page";
}

TEST_F(AccountCommandsTest, WakeRenewsAtOnceInsteadOfWaitingForTheRetry) {
  // A stored sign-in whose renewal failed at start (network down): the gate opened on local data.
  kv.values[kAuthStorageKey] =
      Json{{"state",
            {{"refreshToken", "ref-9"},
             {"user", {{"email", "op@hall.kz"}}},
             {"business", {{"id", "biz-1"}, {"name", "Hall"}}},
             {"role", "owner"},
             {"permissions", Json::array()},
             {"deviceId", "dev-1"}}},
           {"version", 0}}
          .dump();
  // A stored refresh token with no access token makes boot send one renewal request; failing it
  // leaves the app ready on local data.
  boot();
  ASSERT_EQ(http.pending.size(), 1u);
  http.fail("connection refused", false, pendingTo("/auth/refresh"));
  EXPECT_EQ(lastApp()["auth"]["ready"], true);
  EXPECT_TRUE(http.pending.empty());

  // Five seconds of fake time, less than the retry delay.
  timers.advance(5'000);
  EXPECT_TRUE(http.pending.empty()) << "the next retry is 15 s away";
  // app.wake triggers the renewal at once instead of waiting for the retry.
  EXPECT_EQ(call("app.wake", Json::object())["ok"], true);
  const size_t renewal = pendingTo("/auth/refresh");
  EXPECT_EQ(Json::parse(http.pending[renewal].request.body)["refreshToken"], "ref-9");
  // The renewal replaces both tokens.
  http.respondJson(200, Json{{"accessToken", "acc-9"}, {"refreshToken", "ref-10"}}, renewal);
  EXPECT_EQ(app->auth().state().accessToken, "acc-9");
  EXPECT_EQ(app->auth().state().refreshToken, "ref-10");

  // Signed in and nothing due: waking sends nothing more than what waits.
  http.pending.clear();
  // With a fresh access token no renewal is due, so waking sends no refresh request.
  EXPECT_EQ(call("app.wake", Json::object())["ok"], true);
  for (auto& p : http.pending) EXPECT_EQ(p.request.url.find("/auth/refresh"), std::string::npos);
}

}  // namespace
}  // namespace kivora::api
