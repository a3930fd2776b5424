// The core behind the bridge against a real SQLite database: the offline
// start opens the floor on local data, floor commands round-trip with their
// toasts, nested arguments are bound, and pages share one floor.
#include "core/api/core_app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/platform/testing/fakes.h"
#include "core/platform/testing/sqlite.h"

namespace kivora::api {
namespace {

namespace fs = std::filesystem;

// One page: every line it was sent, parsed.
struct Page {
  std::vector<Json> lines;
  CoreApp::ClientId id = 0;

  Json reply(const Json& id) const {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->contains("id") && (*it)["id"] == id) return *it;
    return nullptr;
  }
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (auto& l : lines)
      if (l.value("event", "") == name) out.push_back(l["data"]);
    return out;
  }
};

struct CoreAppFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("kivora-api-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<testing::Sqlite> sql;
  testing::FakeClock clock;
  testing::FakeTimers timers{clock};
  testing::MemoryKeyValueStore kv;
  testing::SeededRandom random;
  testing::CaptureLog log;
  std::unique_ptr<CoreApp> app;

  void SetUp() override {
    fs::remove_all(dir);
    sql = std::make_unique<testing::Sqlite>(dir.string());
    // Signed in before; only the refresh token survived the restart.
    kv.values["kivora-billiard-auth"] =
        R"({"state":{"refreshToken":"r","user":{"email":"op@hall.kz"},"business":{"id":"biz-1","name":"Hall","currency":"KZT"},"role":"owner","permissions":[],"deviceId":"dev-1"},"version":0})";
    app = std::make_unique<CoreApp>(CorePlatform{[this]() -> Result<std::unique_ptr<Database>> { return sql->open(); },
                                                 kv, clock, timers, random, log, nullptr});
    app->start();
  }
  void TearDown() override {
    app.reset();
    sql.reset();
    fs::remove_all(dir);
  }

  Page& open(Page& page) {
    page.id = app->connect([&page](const std::string& line) { page.lines.push_back(Json::parse(line)); });
    return page;
  }
  Json call(Page& page, const std::string& cmd, Json args = Json::object()) {
    static int next = 1;
    const int id = next++;
    app->receive(page.id, Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return page.reply(id);
  }
};

TEST_F(CoreAppFixture, OfflineStartOpensTheFloorAndActionsRoundTrip) {
  Page page;
  open(page);
  Json hello = call(page, "app.hello");
  ASSERT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["result"]["dbReady"], true);
  EXPECT_EQ(hello["result"]["auth"]["isAuthenticated"], true);
  EXPECT_TRUE(app->scope().ready);

  ASSERT_EQ(call(page, "app.setLocale", {{"locale", "en"}})["ok"], true);
  ASSERT_EQ(call(page, "floor.show")["ok"], true);
  ASSERT_FALSE(page.events("floor").empty());
  EXPECT_EQ(page.events("floor").back()["ready"], true);
  EXPECT_EQ(page.events("floor").back()["tables"], Json::array());

  Json created = call(page, "floor.createTable", {{"name", "Table 1"}, {"type", "pool"}});
  EXPECT_EQ(created, (Json{{"id", created["id"]}, {"ok", true}, {"result", nullptr}}));
  ASSERT_FALSE(page.events("toast").empty());
  EXPECT_EQ(page.events("toast").back()["kind"], "success");
  EXPECT_EQ(page.events("toast").back()["text"], "Table added");
  const Json floor = page.events("floor").back();
  ASSERT_EQ(floor["tables"].size(), 1u);
  EXPECT_EQ(floor["tables"][0]["name"], "Table 1");
  const std::string tableId = floor["tables"][0]["id"];

  // Nested members are bound like arguments, before anything runs.
  Json bad = call(page, "floor.updateTable", {{"tableId", tableId}, {"patch", {{"sortOrder", "first"}}}});
  EXPECT_EQ(bad["error"], R"(floor.updateTable: argument "patch.sortOrder" must be an integer or null)");
  Json badReservation = call(page, "floor.saveReservation", {{"request", {{"tableId", tableId}}}});
  EXPECT_EQ(badReservation["error"], R"(floor.saveReservation: missing argument "request.clientName")");

  // Unlimited play starts; a failing action answers its error and toasts it.
  Json started = call(page, "floor.startSession",
                      {{"tableId", tableId}, {"tariffId", nullptr}, {"isUnlimited", true}});
  EXPECT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(page.events("floor").back()["tables"][0]["status"], "playing");
  const size_t toastsBefore = page.events("toast").size();
  Json missing = call(page, "floor.extendSession", {{"tableId", tableId}, {"minutes", 0}});
  EXPECT_EQ(missing["error"], "Minutes to add must be positive");
  ASSERT_EQ(page.events("toast").size(), toastsBefore + 1);
  EXPECT_EQ(page.events("toast").back()["kind"], "error");
  EXPECT_EQ(page.events("toast").back()["text"], missing["error"]);

  // Signed-in changes wait in the sync queue for the service.
  EXPECT_GT(app->sync().pendingCount(), 0u);
}

TEST_F(CoreAppFixture, EachPageHasItsOwnViewOfOneFloorThatStopsWithTheLastPage) {
  Page a, b;
  open(a);
  open(b);
  ASSERT_EQ(call(a, "floor.show")["ok"], true);
  ASSERT_EQ(call(a, "floor.openCreateTable")["ok"], true);
  EXPECT_EQ(a.events("floor").back()["dialogMode"], "createTable");

  // A second page shows the floor afresh, with no dialog, and is sent its state.
  b.lines.clear();
  ASSERT_EQ(call(b, "floor.show")["ok"], true);
  ASSERT_FALSE(b.events("floor").empty());
  EXPECT_TRUE(b.events("floor").back()["dialogMode"].is_null());
  EXPECT_TRUE(app->floor().anyShown());

  // A change made on one page reaches the other at once; the toast and the
  // closed dialog stay with the page that acted.
  a.lines.clear();
  b.lines.clear();
  ASSERT_EQ(call(a, "floor.createTable", {{"name", "Table 1"}, {"type", "pool"}})["ok"], true);
  ASSERT_FALSE(b.events("floor").empty());
  EXPECT_EQ(b.events("floor").back()["tables"].size(), 1u);
  EXPECT_TRUE(a.events("floor").back()["dialogMode"].is_null());
  EXPECT_EQ(a.events("toast").size(), 1u);
  EXPECT_TRUE(b.events("toast").empty());

  app->disconnect(a.id);
  EXPECT_TRUE(app->floor().anyShown());
  ASSERT_EQ(call(b, "floor.hide")["ok"], true);
  EXPECT_FALSE(app->floor().anyShown());

  // A page gone is no longer written to, and its requests are dropped.
  const size_t before = a.lines.size();
  app->receive(a.id, R"({"id":99,"cmd":"app.hello"})");
  call(b, "app.setLocale", {{"locale", "kk"}});
  EXPECT_EQ(a.lines.size(), before);
}

}  // namespace
}  // namespace kivora::api
