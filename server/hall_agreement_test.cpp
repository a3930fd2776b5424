// Devices of one hall agree. Whole cores (CoreApp over their own SQLite files,
// driven over the bridge as a page drives them) signed in to kivora-cloud as
// a running program on SQLite. Each device's requests wait in its own queue
// until the test delivers them, so the test chooses the order in which the
// service hears the devices and the devices hear the service; a stopped
// service answers nothing. Afterwards every device's five synced tables are
// compared row by row with the service's order of them: the service's log
// pulled from the start and applied to an empty database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>

#include "core/api/core_app.h"
#include "core/cloud/sync_applicator.h"
#include "core/domain/bill.h"
#include "core/domain/conflicts.h"
#include "core/domain/rate_rules.h"
#include "core/domain/sessions.h"
#include "core/domain/sync_outbox.h"
#include "core/domain/tariffs.h"
#include "core/platform/testing/fakes.h"
#include "core/store/store.h"
#include "core/util/time.h"
#include "native/sql_service.h"
#include "server/testing/cloud_client.h"
#include "server/testing/cloud_process.h"
#include "tests/peers/temp_dir.h"

namespace kivora::cloud {
namespace {

constexpr const char* kEmail = "owner@cue.test";
constexpr const char* kPassword = "correct horse battery";
constexpr std::array<const char*, 8> kTables = {"billiard_tables",        "billiard_tariffs",     "billiard_sessions",
                                                "billiard_reservations",  "finance_transactions", "billiard_rate_rules",
                                                "billiard_hall_settings", "billiard_waitlist"};

// kivora-cloud on one data folder, stopped and started again at will (on a
// new port each time; the devices' requests follow it).
class Service {
 public:
  explicit Service(std::string data) : data_(std::move(data)) { start(); }
  void start() { process_ = std::make_unique<testing::CloudProcess>(data_); }
  void stop() {
    if (process_) process_->terminate();
    process_.reset();
  }
  bool up() const { return process_ != nullptr; }
  uint16_t port() const { return process_->port(); }

 private:
  std::string data_;
  std::unique_ptr<testing::CloudProcess> process_;
};

// Keeps every request until the test delivers it.
class QueuedHttp : public HttpClient {
 public:
  struct Pending {
    HttpRequest request;
    Done done;
  };
  void send(HttpRequest request, Done done) override { queue.push_back({std::move(request), std::move(done)}); }
  std::deque<Pending> queue;
};

std::string targetOf(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

Json rowsOf(Database& db, const std::string& table) {
  auto rows = db.select("SELECT * FROM " + table + " ORDER BY id");
  if (!rows) return Json("read failed: " + rows.error());
  Json out = Json::array();
  for (const Row& r : *rows) out.push_back(r.toJson());
  return out;
}

// One device of the hall: a core as a host runs it, with one page open on
// the floor.
class Device {
  using CaptureLog = kivora::testing::CaptureLog;

 public:
  Device(int index, uint64_t seed) : random_(seed * 7919 + static_cast<uint64_t>(index) + 1) {
    sql_ = std::make_unique<native::SqlService>(dir_.path());
    app_ = std::make_unique<api::CoreApp>(api::CorePlatform{
        [this]() -> Result<std::unique_ptr<Database>> {
          auto name = sql_->load(native::kConnectionName);
          if (!name) return name.takeError();
          return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(*sql_, *name));
        },
        kv_, clock_, timers_, random_, log_, nullptr, &http_, nullptr});
    app_->start();
    page_ = app_->connect([this](const std::string& line) { lines_.push_back(Json::parse(line)); });
  }
  ~Device() {
    app_.reset();
    sql_.reset();
  }

  // Sends one bridge request; its reply, or null while it waits for the network.
  Json send(const std::string& cmd, Json args = Json::object()) {
    const int id = nextId_++;
    app_->receive(page_, Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    timers_.runDue();
    return reply(id);
  }
  Json reply(int id) const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->contains("id") && (*it)["id"] == id) return *it;
    return nullptr;
  }
  int lastId() const { return nextId_ - 1; }
  int64_t now() const { return clock_.nowMillis(); }
  // The page's last floor snapshot.
  Json floor() const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->value("event", "") == "floor") return (*it)["data"];
    return nullptr;
  }

  // Answers the oldest waiting request whose address contains `part`
  // (any when empty) from `service`; false when none waits.
  bool deliver(Service& service, const std::string& part = {}) {
    auto it = std::find_if(http_.queue.begin(), http_.queue.end(), [&](const QueuedHttp::Pending& p) {
      return part.empty() || p.request.url.find(part) != std::string::npos;
    });
    if (it == http_.queue.end()) return false;
    QueuedHttp::Pending p = std::move(*it);
    http_.queue.erase(it);
    HttpResponse response;
    if (service.up()) {
      auto answer = testing::httpRequest(service.port(), p.request.method, targetOf(p.request.url),
                                         p.request.method == "POST" ? p.request.body : "", p.request.headers);
      response.status = answer.status;
      response.body = std::move(answer.body);
      if (answer.status == 0) response.error = "connection reset";
    } else {
      response.error = "connect failed: Connection refused";
    }
    p.done(std::move(response));
    timers_.runDue();
    return true;
  }
  size_t waiting() const { return http_.queue.size(); }
  bool waitingFor(const std::string& part) const {
    return std::any_of(http_.queue.begin(), http_.queue.end(),
                       [&](const QueuedHttp::Pending& p) { return p.request.url.find(part) != std::string::npos; });
  }
  void advance(int64_t millis) { timers_.advance(millis); }

  Database& db() { return **app_->store().database(); }
  Json row(const std::string& sql, const Values& values = {}) {
    auto rows = db().select(sql, values);
    return rows && !rows->empty() ? rows->front().toJson() : Json(nullptr);
  }
  std::string businessId() const { return app_->scope().businessId; }
  size_t pending() { return app_->sync().pendingCount(); }
  const CaptureLog& log() const { return log_; }
  api::CoreApp& app() { return *app_; }
  domain::Conflicts conflicts() {
    auto c = domain::findConflicts(db(), businessId());
    EXPECT_TRUE(c.ok()) << c.error();
    return c ? *c : domain::Conflicts{};
  }

 private:
  peers::TempDir dir_;
  std::unique_ptr<native::SqlService> sql_;
  kivora::testing::FakeClock clock_;
  kivora::testing::FakeTimers timers_{clock_};
  kivora::testing::MemoryKeyValueStore kv_;
  kivora::testing::SeededRandom random_;
  CaptureLog log_;
  QueuedHttp http_;
  std::unique_ptr<api::CoreApp> app_;
  api::CoreApp::ClientId page_ = 0;
  std::vector<Json> lines_;
  int nextId_ = 1;
};

class Hall {
 public:
  explicit Hall(uint64_t seed = 1) : seed_(seed), service_(dir_.file("cloud")) {
    Json hall = testing::CloudClient(service_.port()).registerHall(kEmail, kPassword, "Cue Club");
    EXPECT_TRUE(hall.contains("accessToken")) << hall.dump();
  }

  // A new device, signed in, the floor shown, synchronised.
  Device& add() {
    devices_.push_back(std::make_unique<Device>(static_cast<int>(devices_.size()), seed_));
    Device& d = *devices_.back();
    d.send("auth.login", Json{{"email", kEmail}, {"password", kPassword}});
    const int login = d.lastId();
    while (d.reply(login).is_null() && d.deliver(service_)) {
    }
    EXPECT_EQ(d.reply(login).value("ok", false), true) << d.reply(login).dump();
    d.send("floor.show");
    settle();
    return d;
  }
  Device& operator[](size_t i) { return *devices_[i]; }
  size_t size() const { return devices_.size(); }
  Service& service() { return service_; }

  // Delivers every waiting request of every device, and what they start,
  // until none waits.
  void deliverAll() {
    for (int guard = 0; guard < 100'000; ++guard) {
      bool any = false;
      for (auto& d : devices_) any = d->deliver(service_) || any;
      if (!any) return;
    }
    ADD_FAILURE() << "requests never stopped";
  }

  // Time passes until every queue is empty and every device has pulled
  // after the last push (the poll runs every 60 s; the push back-off
  // retries within it).
  void settle() {
    for (int round = 0; round < 20; ++round) {
      deliverAll();
      bool quiet = true;
      for (auto& d : devices_) quiet = quiet && d->pending() == 0;
      for (auto& d : devices_) d->advance(61'000);
      deliverAll();
      // Two quiet rounds: the first pulls what the last push brought.
      if (quiet && ++quietRounds_ >= 2) {
        quietRounds_ = 0;
        return;
      }
      if (!quiet) quietRounds_ = 0;
    }
    ADD_FAILURE() << "the hall never settled";
  }

  // The service's order of every row: its whole log, pulled from the start
  // and applied in version order to an empty database.
  Json serviceRows() {
    peers::TempDir refDir;
    native::SqlService sql(refDir.path());
    kivora::testing::CaptureLog log;
    Store store(
        [&]() -> Result<std::unique_ptr<Database>> {
          auto name = sql.load(native::kConnectionName);
          if (!name) return name.takeError();
          return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(sql, *name));
        },
        log);
    EXPECT_TRUE(store.runMigrations().ok());
    Database& db = **store.database();
    SyncApplicator applicator(db, log);
    const std::string token = *devices_.front()->app().auth().state().accessToken;
    std::string since = "0";
    for (;;) {
      Json page = testing::CloudClient(service_.port()).get("/sync/pull?since_version=" + since, token).json();
      auto ops = SyncOperation::listFromJson(page);
      applicator.applyOperations(ops);
      if (ops.size() < 500 || page["currentVersion"] == since) break;
      since = page["currentVersion"].get<std::string>();
    }
    Json out = Json::object();
    for (const char* t : kTables) out[t] = rowsOf(db, t);
    auto conflicts = domain::findConflicts(db, devices_.front()->businessId());
    out["conflicts"] = conflicts ? conflicts->toJson() : Json(conflicts.error());
    return out;
  }

  // Every device holds exactly the service's rows and finds the same conflicts.
  void expectAgreement(const std::string& when) {
    SCOPED_TRACE(when);
    const Json reference = serviceRows();
    for (size_t i = 0; i < devices_.size(); ++i) {
      Device& d = *devices_[i];
      EXPECT_EQ(d.pending(), 0u) << "device " << i;
      for (const char* t : kTables) {
        const Json mine = rowsOf(d.db(), t);
        if (mine == reference[t]) continue;
        ADD_FAILURE() << "device " << i << " differs from the service in " << t << ":\n"
                      << Json::diff(reference[t], mine).dump(1);
      }
      EXPECT_EQ(d.conflicts().toJson(), reference["conflicts"]) << "device " << i;
    }
  }

 private:
  uint64_t seed_;
  peers::TempDir dir_;
  Service service_;
  std::vector<std::unique_ptr<Device>> devices_;
  int quietRounds_ = 0;
};

std::string createTable(Device& d, const std::string& name) {
  Json r = d.send("floor.createTable", Json{{"name", name}, {"type", "standard"}});
  EXPECT_EQ(r.value("ok", false), true) << r.dump();
  return d.row("SELECT id FROM billiard_tables WHERE name = ?", {name})["id"].get<std::string>();
}

Json startPlay(Device& d, const std::string& tableId) {
  return d.send("floor.startSession", Json{{"tableId", tableId}, {"tariffId", nullptr}, {"isUnlimited", true}});
}

std::string runningOn(Device& d, const std::string& tableId) {
  Json r = d.row("SELECT id FROM billiard_sessions WHERE table_id = ? AND ended_at IS NULL ORDER BY started_at, id",
                 {tableId});
  return r.is_null() ? std::string() : r["id"].get<std::string>();
}

Json endPlay(Device& d, const std::string& tableId, const std::string& sessionId, const std::string& amount,
             const std::string& method) {
  return d.send("floor.endSession",
                Json{{"sessionId", sessionId}, {"tableId", tableId}, {"amount", amount}, {"paymentMethod", method}});
}

// A change queued on a device survives the other devices' changes it
// receives before its own reaches the service: whatever order the service
// hears the two devices in and the devices pull in, all three end equal.
TEST(HallAgreement, QueuedChangesSurviveReceivedOnesInEveryOrder) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  // After the service comes back, each device has a push (the retry) and a
  // pull (the poll) waiting; every order of the four is tried.
  std::vector<int> order = {0, 1, 2, 3};  // A push, A pull, B push, B pull
  int round = 0;
  do {
    const std::string name = "T" + std::to_string(++round);
    const std::string table = createTable(a, name);
    hall.settle();
    ASSERT_FALSE(b.row("SELECT id FROM billiard_tables WHERE id = ?", {table}).is_null());

    hall.service().stop();
    // Both rename the table (the same member: the service's order decides),
    // and B starts play on it (another member: both acts stay).
    Json renamedOnB = b.send("floor.updateTable", Json{{"tableId", table}, {"patch", {{"name", name + "-B"}}}});
    EXPECT_EQ(renamedOnB.value("ok", false), true) << renamedOnB.dump();
    EXPECT_EQ(startPlay(b, table).value("ok", false), true);
    Json renamed = a.send("floor.updateTable", Json{{"tableId", table}, {"patch", {{"name", name + "-renamed"}}}});
    EXPECT_EQ(renamed.value("ok", false), true) << renamed.dump();
    hall.deliverAll();  // refused: the service is down
    hall.service().start();
    a.advance(61'000);
    b.advance(61'000);
    for (int step : order) {
      Device& d = step < 2 ? a : b;
      d.deliver(hall.service(), step % 2 == 0 ? "/sync/push" : "/sync/pull");
    }
    hall.settle();
    hall.expectAgreement("round " + std::to_string(round));
    // One of the renames holds everywhere (the one the service took last:
    // the agreement above), and the start of play stayed: each change carried
    // only what it changed.
    for (size_t i = 0; i < hall.size(); ++i) {
      const Json row = hall[i].row("SELECT name, status FROM billiard_tables WHERE id = ?", {table});
      EXPECT_TRUE(row["name"] == name + "-renamed" || row["name"] == name + "-B") << row.dump();
      EXPECT_EQ(row["status"], "playing") << "device " << i << ", round " << round;
    }
    if (::testing::Test::HasFailure()) return;
    // The table is free again for the next round.
    const std::string session = runningOn(b, table);
    if (!session.empty()) endPlay(b, table, session, "100", "cash");
    hall.settle();
  } while (std::next_permutation(order.begin(), order.end()));
}

// A cleared value reaches the other devices (null is a value).
TEST(HallAgreement, AClearedValueTravels) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  const std::string table = createTable(a, "T1");
  Json made = a.send("floor.createReservation", Json{{"request",
                                                      {{"tableId", table},
                                                       {"clientName", "Aigerim"},
                                                       {"clientPhone", "+7 701 000 00 00"},
                                                       {"reservedFrom", "2026-01-02T18:00:00.000Z"},
                                                       {"reservedUntil", "2026-01-02T19:00:00.000Z"},
                                                       {"note", "birthday"}}}});
  ASSERT_EQ(made.value("ok", false), true) << made.dump();
  hall.settle();
  const Json booked = b.row("SELECT id, client_phone, note FROM billiard_reservations");
  ASSERT_EQ(booked["note"], "birthday");
  Json cleared = a.send("floor.updateReservation", Json{{"reservationId", booked["id"]},
                                                        {"patch", {{"note", nullptr}, {"clientPhone", nullptr}}}});
  ASSERT_EQ(cleared.value("ok", false), true) << cleared.dump();
  hall.settle();
  for (size_t i = 0; i < hall.size(); ++i)
    EXPECT_EQ(hall[i].row("SELECT client_phone, note FROM billiard_reservations"),
              (Json{{"client_phone", nullptr}, {"note", nullptr}}))
        << "device " << i;
  hall.expectAgreement("after clearing");
}

// Play ended on two devices that had not heard of each other is paid twice:
// both payments stay, every device shows the conflict, and a manager's
// decision on one device reaches every device.
TEST(HallAgreement, PlayPaidTwiceIsFlaggedEverywhereAndResolvedOnce) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  for (const char* resolution : {"void", "keep"}) {
    SCOPED_TRACE(resolution);
    const std::string table = createTable(a, std::string("Paid ") + resolution);
    ASSERT_EQ(startPlay(a, table).value("ok", false), true);
    hall.settle();
    const std::string session = runningOn(b, table);
    ASSERT_FALSE(session.empty());

    hall.service().stop();
    EXPECT_EQ(endPlay(a, table, session, "1000", "cash").value("ok", false), true);
    EXPECT_EQ(endPlay(b, table, session, "2000", "card").value("ok", false), true);
    hall.deliverAll();
    hall.service().start();
    hall.settle();

    for (size_t i = 0; i < hall.size(); ++i) {
      SCOPED_TRACE("device " + std::to_string(i));
      EXPECT_EQ(hall[i].row("SELECT COUNT(*) AS n FROM finance_transactions WHERE session_id = ?", {session})["n"], 2);
      const auto c = hall[i].conflicts();
      ASSERT_EQ(c.paidTwice.size(), 1u);
      EXPECT_EQ(c.paidTwice[0].sessionId, session);
      std::vector<double> amounts;
      for (const auto& p : c.paidTwice[0].payments) amounts.push_back(p.amount);
      std::sort(amounts.begin(), amounts.end());
      EXPECT_EQ(amounts, (std::vector<double>{1000, 2000}));
    }
    hall.expectAgreement("paid twice");

    // A manager on device B resolves it.
    const auto payments = b.conflicts().paidTwice.at(0).payments;
    std::string voided;
    for (const auto& p : payments)
      if (p.amount == 1000) voided = p.id;
    if (std::string(resolution) == "void") {
      Json r = b.send("floor.voidPayment", Json{{"sessionId", session}, {"transactionId", voided}, {"reason", "  "}});
      EXPECT_EQ(r.value("ok", true), false) << "a void needs its reason";
      r = b.send("floor.voidPayment",
                 Json{{"sessionId", session}, {"transactionId", voided}, {"reason", "Taken twice, cash given back"}});
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    } else {
      Json r = b.send("floor.keepBothPayments", Json{{"sessionId", session}});
      ASSERT_EQ(r.value("ok", false), true) << r.dump();
    }
    hall.settle();
    for (size_t i = 0; i < hall.size(); ++i) {
      SCOPED_TRACE("device " + std::to_string(i));
      EXPECT_TRUE(hall[i].conflicts().paidTwice.empty());
      if (std::string(resolution) == "void") {
        EXPECT_EQ(hall[i].row("SELECT void_reason FROM finance_transactions WHERE id = ?", {voided})["void_reason"],
                  "Taken twice, cash given back");
        EXPECT_EQ(hall[i].row("SELECT amount FROM billiard_sessions WHERE id = ?", {session})["amount"], 2000.0);
      }
    }
    hall.expectAgreement("resolved");
  }
}

// Two devices start play on one free table without hearing of each other:
// both plays run, every device shows the same one on the card and lists the
// table as played twice until one play ends.
// Void, discount and pause through the bridge as a page drives them: a voided
// play earns nothing and is listed voided; a pause stops the estimate, the
// offer and the minutes; a discount lowers the income and is listed with the
// offer; every column of it reaches the other device.
TEST(HallAgreement, VoidDiscountAndPauseAsAPageSeesThem) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  const std::string t1 = createTable(a, "Table 1");
  const std::string t2 = createTable(a, "Table 2");
  Json saved =
      a.send("floor.upsertTariff", Json{{"tariff", {{"name", "Hour"}, {"durationMinutes", 60}, {"price", 600}}}});
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  hall.settle();
  const std::string hour = a.row("SELECT id FROM billiard_tariffs")["id"].get<std::string>();
  auto card = [&](Device& d, const std::string& tableId) {
    Json snap = d.send("floor.snapshot")["result"];
    for (const Json& t : snap["tables"])
      if (t["id"] == tableId) return t;
    return Json(nullptr);
  };
  auto ok = [](const Json& reply) { return reply.value("ok", false); };

  // Void: a reason is required, then the play closes with no income.
  ASSERT_TRUE(ok(startPlay(a, t2)));
  a.advance(5 * 60'000);
  Json refused = a.send("floor.voidSession", Json{{"tableId", t2}, {"reason", "  "}});
  EXPECT_FALSE(ok(refused));
  EXPECT_FALSE(refused.value("error", "").empty());  // in the device's language
  EXPECT_EQ(card(a, t2)["status"], "playing");
  ASSERT_TRUE(ok(a.send("floor.voidSession", Json{{"tableId", t2}, {"reason", "Started on the wrong table"}})));
  EXPECT_EQ(card(a, t2)["status"], "idle");
  EXPECT_TRUE(a.row("SELECT id FROM finance_transactions").is_null());

  // Pause: ten minutes played, thirty paused, ten more played.
  ASSERT_TRUE(ok(a.send("floor.startSession", Json{{"tableId", t1}, {"tariffId", hour}, {"isUnlimited", true}})));
  a.advance(10 * 60'000);
  ASSERT_TRUE(ok(a.send("floor.pauseSession", Json{{"tableId", t1}})));
  EXPECT_FALSE(ok(a.send("floor.pauseSession", Json{{"tableId", t1}})));  // already paused
  a.advance(30 * 60'000);
  Json paused = card(a, t1);
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(paused["estimate"], 100.0);  // 10 of 60 minutes of 600
  ASSERT_TRUE(ok(a.send("floor.resumeSession", Json{{"tableId", t1}})));
  a.advance(10 * 60'000);
  EXPECT_EQ(card(a, t1)["paused"], false);
  EXPECT_EQ(card(a, t1)["estimate"], 200.0);
  ASSERT_TRUE(ok(a.send("floor.openEndSession", Json{{"tableId", t1}})));
  Json figures = a.send("floor.snapshot")["result"]["endDialog"];
  EXPECT_EQ(figures["offer"], 200.0);
  EXPECT_EQ(figures["minutes"], 20);

  // Discount: the operator charges 240 (beside the offer of 200) less 25%.
  a.send("floor.editEndAmount", Json{{"amount", "240"}});
  a.send("floor.editEndDiscount", Json{{"kind", "percent"}, {"discount", "25"}});
  figures = a.send("floor.snapshot")["result"]["endDialog"];
  EXPECT_EQ(figures["discountInvalid"], false);
  EXPECT_NE(figures["amountText"].get<std::string>().find("180"), std::string::npos) << figures.dump();
  const std::string session = runningOn(a, t1);
  Json noReason = a.send("floor.endSession", Json{{"sessionId", session},
                                                  {"tableId", t1},
                                                  {"amount", "240"},
                                                  {"paymentMethod", "cash"},
                                                  {"discountKind", "percent"},
                                                  {"discount", "25"}});
  EXPECT_FALSE(ok(noReason));
  EXPECT_FALSE(runningOn(a, t1).empty());  // refused before anything was written
  ASSERT_TRUE(ok(a.send("floor.endSession", Json{{"sessionId", session},
                                                 {"tableId", t1},
                                                 {"amount", "240"},
                                                 {"paymentMethod", "cash"},
                                                 {"discountKind", "percent"},
                                                 {"discount", "25"},
                                                 {"discountReason", "Regular guest"}})));
  EXPECT_EQ(a.row("SELECT amount FROM finance_transactions")["amount"], 180.0);
  hall.settle();
  hall.expectAgreement("after void, pause and discount");

  // The other device lists both plays as the first one does.
  ASSERT_TRUE(ok(b.send("floor.setActiveTab", Json{{"tab", "history"}})));
  hall.settle();
  Json history = b.send("floor.snapshot")["result"]["history"];
  ASSERT_EQ(history["sessions"].size(), 2u) << history.dump();
  EXPECT_EQ(history["total"], 180.0);
  for (const Json& s : history["sessions"]) {
    if (s["tableId"] == t2) {
      EXPECT_FALSE(s["voidedAt"].is_null());
      EXPECT_EQ(s["voidReason"], "Started on the wrong table");
      EXPECT_TRUE(s["amount"].is_null());
      EXPECT_TRUE(s["paymentMethod"].is_null());
    } else {
      EXPECT_EQ(s["amount"], 180.0);
      EXPECT_EQ(s["offeredAmount"], 200.0);
      EXPECT_EQ(s["discountAmount"], 60.0);
      EXPECT_EQ(s["discountPercent"], 25.0);
      EXPECT_EQ(s["discountReason"], "Regular guest");
      EXPECT_EQ(s["durationMinutes"], 20);
      EXPECT_TRUE(s["pausedAt"].is_null());
      EXPECT_EQ(Json::parse(s["pauses"].get<std::string>()).size(), 1u);
      EXPECT_NE(s["offerText"].get<std::string>().find("200"), std::string::npos);
      EXPECT_NE(s["discountText"].get<std::string>().find("60"), std::string::npos);
    }
  }
}

TEST(HallAgreement, PlayStartedTwiceOnOneTableIsOneOutcomeEverywhere) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  const std::string table = createTable(a, "T1");
  hall.settle();
  hall.service().stop();
  EXPECT_EQ(startPlay(a, table).value("ok", false), true);
  EXPECT_EQ(startPlay(b, table).value("ok", false), true);
  hall.deliverAll();
  hall.service().start();
  hall.settle();
  std::string first;
  for (size_t i = 0; i < hall.size(); ++i) {
    const auto c = hall[i].conflicts();
    ASSERT_EQ(c.playedTwice.size(), 1u) << "device " << i;
    EXPECT_EQ(c.playedTwice[0].sessionIds.size(), 2u);
    if (i == 0) first = c.playedTwice[0].sessionIds[0];
    EXPECT_EQ(c.playedTwice[0].sessionIds[0], first) << "device " << i;
  }
  hall.expectAgreement("played twice");
  ASSERT_EQ(endPlay(a, table, first, "500", "cash").value("ok", false), true);
  hall.settle();
  for (size_t i = 0; i < hall.size(); ++i) EXPECT_TRUE(hall[i].conflicts().playedTwice.empty()) << "device " << i;
  hall.expectAgreement("one play ended");
}

// Three devices, 300 random floor operations each, the service stopped and
// started again midway; the devices deliver their requests in a random order
// and pull on their own timers. Afterwards every device holds the service's
// rows, every income belongs to its play, and every play paid twice is
// flagged on every device.
// A rate rule saved on one device reaches the other through the service and
// prices the play running there; the play keeps the price it started with.
TEST(HallAgreement, ARuleMadeOnOneDevicePricesPlayOnTheOther) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  const std::string table = createTable(a, "T1");
  ASSERT_EQ(a.send("floor.upsertTariff", Json{{"tariff", {{"name", "Hour"}, {"durationMinutes", 60}, {"price", 1000}}}})
                .value("ok", false),
            true);
  hall.settle();
  ASSERT_EQ(startPlay(b, table).value("ok", false), true);
  hall.settle();

  kivora::testing::FakeClock clock;
  kivora::testing::SeededRandom random(99);
  kivora::testing::CaptureLog log;
  domain::SyncOutbox outbox(a.app().sync(), random, log);
  domain::DomainContext ctx{a.db(), clock, random, log};
  ctx.outbox = &outbox;
  domain::RateRuleInput half;
  half.businessId = a.businessId();
  half.rule.name = "Half price all day";
  half.rule.percent = 50;
  ASSERT_TRUE(domain::upsertRateRule(ctx, half).ok());
  hall.settle();
  hall.expectAgreement("after the rule");

  const std::string sessionId = runningOn(b, table);
  domain::DomainContext onB{b.db(), clock, random, log};
  auto session = domain::getSession(onB, sessionId);
  ASSERT_TRUE(session.ok() && *session);
  auto rules = domain::listRateRules(onB, b.businessId());
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules->size(), 1u);
  const int64_t hourLater = *kivora::millisFromIso((*session)->startedAt) + 60 * kivora::kMillisPerMinute;
  auto tariffs = *domain::listTariffs(onB, b.businessId());
  auto quote =
      domain::quoteSession(**session, tariffs, "standard", domain::HallPricing{{}, *rules}, nullptr, hourLater, false);
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->total, 500);
  ASSERT_EQ(quote->segments.size(), 1u);
  EXPECT_EQ(quote->segments[0].ruleId, rules->front().id);
}

// A rate rule and the hall's rounding, both made on device A through its
// bridge commands, price play on device B through the service: B's running
// estimate and end offer follow them.
TEST(HallAgreement, ARuleAndTheHallsRoundingMadeOnOneDevicePricePlayOnTheOther) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  const std::string table = createTable(a, "T1");
  ASSERT_EQ(a.send("floor.upsertTariff", Json{{"tariff", {{"name", "Hour"}, {"durationMinutes", 60}, {"price", 1000}}}})
                .value("ok", false),
            true);
  hall.settle();

  // Play on B starts on a whole minute; the rule takes over 30 minutes later.
  b.advance(kivora::kMillisPerMinute - b.now() % kivora::kMillisPerMinute);
  const int64_t now = b.now();
  const int64_t minuteOfDay = now % kivora::kMillisPerDay / kivora::kMillisPerMinute;  // B runs on UTC
  auto clockText = [](int64_t minute) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minute / 60 % 24), static_cast<int>(minute % 60));
    return std::string(buf);
  };
  Json rule = a.send("floor.saveRateRule", Json{{"rule",
                                                 {{"name", "Happy hour"},
                                                  {"days", {0, 1, 2, 3, 4, 5, 6}},
                                                  {"start", clockText(minuteOfDay + 30)},
                                                  {"end", clockText(minuteOfDay + 150)},
                                                  {"rateKind", "percent"},
                                                  {"rate", "50"}}}});
  ASSERT_EQ(rule["result"]["saved"], true) << rule.dump();
  Json rounding =
      a.send("floor.saveHallPricing", Json{{"settings", {{"roundingMinutes", 15}, {"roundingDirection", "up"}}}});
  ASSERT_EQ(rounding["result"]["saved"], true) << rounding.dump();
  ASSERT_EQ(startPlay(b, table).value("ok", false), true);
  hall.settle();
  hall.expectAgreement("after the rule and the settings");
  EXPECT_EQ(b.row("SELECT rounding_minutes FROM billiard_hall_settings")["rounding_minutes"], 15);

  // 50 minutes: 30 at 1000 an hour (500), 20 at half (166.67), rounded up to
  // the hour at half (83.33): 750. Without the rule 1000, without the
  // rounding 667.
  b.advance(50 * kivora::kMillisPerMinute - (b.now() - now));
  b.send("floor.revalidate");
  const Json floor = b.floor();
  for (const auto& t : floor["tables"])
    if (t["id"] == table) EXPECT_EQ(t["estimate"], 750.0) << t.dump();
  ASSERT_EQ(b.send("floor.openEndSession", Json{{"tableId", table}}).value("ok", false), true);
  EXPECT_EQ(b.floor()["endDialog"]["offer"], 750.0);
}

// The bill in lines kept when play ends on one device arrives with the play
// on the other: a rule 18:00-20:00 at half price splits 17:30-18:30 in two.
TEST(HallAgreement, TheBillInLinesTravelsWithThePlay) {
  Hall hall;
  Device& a = hall.add();
  Device& b = hall.add();
  const std::string table = createTable(a, "T1");
  ASSERT_EQ(a.send("floor.upsertTariff", Json{{"tariff", {{"name", "Hour"}, {"durationMinutes", 60}, {"price", 1000}}}})
                .value("ok", false),
            true);
  kivora::testing::FakeClock clock;
  kivora::testing::SeededRandom random(7);
  kivora::testing::CaptureLog log;
  domain::SyncOutbox outbox(a.app().sync(), random, log);
  domain::DomainContext ctx{a.db(), clock, random, log};
  ctx.outbox = &outbox;
  domain::RateRuleInput half;
  half.businessId = a.businessId();
  half.rule.name = "Happy hour";
  half.rule.startMinute = 18 * 60;
  half.rule.endMinute = 20 * 60;
  half.rule.percent = 50;
  ASSERT_TRUE(domain::upsertRateRule(ctx, half).ok());
  hall.settle();

  // On to the next 17:30 UTC (the devices' zone) on A's clock, then an hour of play.
  const int64_t day = 24 * 60 * kivora::kMillisPerMinute;
  int64_t at = a.now() / day * day + (17 * 60 + 30) * kivora::kMillisPerMinute;
  if (at < a.now()) at += day;
  const std::string tariff = a.row("SELECT id FROM billiard_tariffs")["id"];
  a.advance(at - a.now());
  ASSERT_EQ(a.send("floor.startSession", Json{{"tableId", table}, {"tariffId", tariff}, {"isUnlimited", true}})
                .value("ok", false),
            true);
  const std::string sessionId = runningOn(a, table);
  a.advance(60 * kivora::kMillisPerMinute);
  ASSERT_EQ(endPlay(a, table, sessionId, "750", "cash").value("ok", false), true);
  hall.settle();
  hall.expectAgreement("bill kept");

  const Json kept = a.row("SELECT bill FROM billiard_sessions WHERE id = ?", {sessionId});
  const Json arrived = b.row("SELECT bill FROM billiard_sessions WHERE id = ?", {sessionId});
  ASSERT_TRUE(arrived["bill"].is_string()) << arrived.dump();
  EXPECT_EQ(arrived["bill"], kept["bill"]);
  auto bill = domain::readBill(arrived["bill"].get<std::string>());
  ASSERT_TRUE(bill);
  ASSERT_EQ(bill->lines.size(), 2u) << arrived["bill"];
  EXPECT_EQ(bill->lines[0].amount, 500);
  EXPECT_FALSE(bill->lines[0].ruleName);
  EXPECT_EQ(bill->lines[1].amount, 250);
  EXPECT_EQ(bill->lines[1].ruleName, "Happy hour");
  EXPECT_EQ(bill->total, 750);
}

// The waitlist is one list for the hall: a party added at the desk shows on
// the bar tablet with its wait, is seated there on the table offered, and the
// desk's list empties; the seating and the play it started agree everywhere.
TEST(HallAgreement, APartyAddedAtTheDeskIsSeatedFromTheTablet) {
  Hall hall;
  Device& desk = hall.add();
  Device& bar = hall.add();
  const std::string table = createTable(desk, "T1");
  ASSERT_EQ(desk.send("floor.updateTable", Json{{"tableId", table}, {"patch", {{"capacity", 4}}}}).value("ok", false),
            true);
  Json added = desk.send("floor.addToWaitlist",
                         Json{{"party", {{"partyName", "Aida"}, {"partySize", "3"}, {"phone", "+7 700 1"}}}});
  ASSERT_EQ(added.value("ok", false), true) << added.dump();
  hall.settle();

  bar.send("floor.revalidate");
  const Json list = bar.floor()["waitlist"];
  ASSERT_EQ(list["parties"].size(), 1u) << list.dump();
  EXPECT_EQ(list["parties"][0]["partyName"], "Aida");
  EXPECT_EQ(list["parties"][0]["estimateMinutes"], 0);  // T1 is free
  const std::string party = list["parties"][0]["id"];
  ASSERT_EQ(list["offers"].size(), 1u);
  EXPECT_EQ(list["offers"][0]["partyId"], party);
  EXPECT_EQ(list["offers"][0]["tableId"], table);
  bar.advance(7 * kivora::kMillisPerMinute);
  ASSERT_EQ(bar.send("floor.seatWaitingParty", Json{{"partyId", party}, {"tableId", table}}).value("ok", false), true);
  ASSERT_EQ(bar.send("floor.startSession", Json{{"tableId", table}, {"tariffId", nullptr}, {"isUnlimited", true}})
                .value("ok", false),
            true);
  hall.settle();
  hall.expectAgreement("after the seating");

  desk.send("floor.revalidate");
  EXPECT_TRUE(desk.floor()["waitlist"]["parties"].empty());
  const Json seated = desk.row("SELECT * FROM billiard_waitlist WHERE id=?", {party});
  EXPECT_EQ(seated["status"], "seated");
  EXPECT_GE(seated["wait_minutes"].get<int64_t>(), 7);  // the settling rounds add their minutes
  EXPECT_EQ(seated["session_id"], runningOn(desk, table));
}

TEST(HallAgreement, SoakOfThreeDevices) {
  const uint64_t seed = 20261214;
  Hall hall(seed);
  for (int i = 0; i < 3; ++i) hall.add();
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

  Device& first = hall[0];
  for (int t = 1; t <= 4; ++t) createTable(first, "Table " + std::to_string(t));
  for (int m : {30, 60}) {
    first.send("floor.upsertTariff",
               Json{{"tariff", {{"name", std::to_string(m) + " min"}, {"durationMinutes", m}, {"price", m * 50}}}});
  }
  hall.settle();

  constexpr int kOperations = 3 * 300;
  int refused = 0;
  for (int n = 0; n < kOperations; ++n) {
    if (n == kOperations / 3) hall.service().stop();
    if (n == kOperations / 2) hall.service().start();
    Device& d = hall[pick(hall.size())];
    auto ids = [&](const std::string& sql) {
      std::vector<std::string> out;
      if (auto rows = d.db().select(sql); rows)
        for (const Row& r : *rows) out.push_back(r["id"].get<std::string>());
      return out;
    };
    const auto tables = ids("SELECT id FROM billiard_tables WHERE is_active = 1 ORDER BY id");
    const auto running = ids("SELECT id FROM billiard_sessions WHERE ended_at IS NULL ORDER BY id");
    const auto tariffs = ids("SELECT id FROM billiard_tariffs ORDER BY id");
    const auto bookings = ids("SELECT id FROM billiard_reservations WHERE status <> 'cancelled' ORDER BY id");
    Json r;
    switch (pick(10)) {
      case 0:
      case 1: {  // start play, for a tariff or without limit
        if (tables.empty()) break;
        const bool unlimited = tariffs.empty() || chance(50);
        r = d.send("floor.startSession",
                   Json{{"tableId", tables[pick(tables.size())]},
                        {"tariffId", tariffs.empty() ? Json() : Json(tariffs[pick(tariffs.size())])},
                        {"isUnlimited", unlimited}});
        break;
      }
      case 2:
      case 3: {  // end play with payment
        if (running.empty()) break;
        const Json s =
            d.row("SELECT id, table_id FROM billiard_sessions WHERE id = ?", {running[pick(running.size())]});
        r = endPlay(d, s["table_id"].get<std::string>(), s["id"].get<std::string>(),
                    std::to_string(100 + pick(50) * 100), chance(50) ? "cash" : "card");
        break;
      }
      case 4: {  // extend
        if (running.empty()) break;
        const Json s = d.row("SELECT table_id FROM billiard_sessions WHERE id = ?", {running[pick(running.size())]});
        r = d.send("floor.extendSession", Json{{"tableId", s["table_id"]}, {"minutes", chance(50) ? 15 : 30}});
        break;
      }
      case 5: {  // move play to another table
        if (running.empty() || tables.size() < 2) break;
        const Json s = d.row("SELECT table_id FROM billiard_sessions WHERE id = ?", {running[pick(running.size())]});
        r = d.send("floor.transferSession",
                   Json{{"tableId", s["table_id"]}, {"targetTableId", tables[pick(tables.size())]}});
        break;
      }
      case 6: {  // rename a table
        if (tables.empty()) break;
        r = d.send("floor.updateTable",
                   Json{{"tableId", tables[pick(tables.size())]}, {"patch", {{"name", "Table " + std::to_string(n)}}}});
        break;
      }
      case 7: {  // edit a tariff's price
        if (tariffs.empty()) break;
        const std::string id = tariffs[pick(tariffs.size())];
        const Json t = d.row("SELECT name, duration_minutes FROM billiard_tariffs WHERE id = ?", {id});
        r = d.send("floor.upsertTariff", Json{{"tariff",
                                               {{"id", id},
                                                {"name", t["name"]},
                                                {"durationMinutes", t["duration_minutes"]},
                                                {"price", 500 + pick(20) * 50}}}});
        break;
      }
      case 8: {  // book a table
        if (tables.empty()) break;
        const int hour = 10 + static_cast<int>(pick(10));
        const std::string day = "2026-02-0" + std::to_string(1 + pick(9));
        r = d.send("floor.createReservation",
                   Json{{"request",
                         {{"tableId", tables[pick(tables.size())]},
                          {"clientName", "Guest " + std::to_string(n)},
                          {"clientPhone", "+7 700 " + std::to_string(n)},
                          {"reservedFrom", day + "T" + std::to_string(hour) + ":00:00.000Z"},
                          {"reservedUntil", day + "T" + std::to_string(hour + 1) + ":00:00.000Z"},
                          {"note", "note " + std::to_string(n)}}}});
        break;
      }
      case 9: {  // change or cancel a booking
        if (bookings.empty()) break;
        const std::string id = bookings[pick(bookings.size())];
        if (chance(50))
          r = d.send("floor.cancelReservation", Json{{"reservationId", id}});
        else
          r = d.send("floor.updateReservation",
                     Json{{"reservationId", id}, {"patch", {{"note", chance(50) ? Json() : Json("changed")}}}});
        break;
      }
    }
    if (r.is_object() && !r.value("ok", true)) ++refused;
    // The network: some of the waiting requests are answered, in any order
    // of devices; time passes now and then (polls, push retries).
    for (int k = static_cast<int>(pick(4)); k > 0; --k) hall[pick(hall.size())].deliver(hall.service());
    if (chance(15)) hall[pick(hall.size())].advance(static_cast<int64_t>(1'000 + pick(60'000)));
  }
  if (!hall.service().up()) hall.service().start();
  hall.settle();
  hall.expectAgreement("after the soak");
  // A refusal is the floor's word on a stale choice, not a fault; most
  // operations must still have gone through.
  EXPECT_LT(refused, kOperations / 2);

  for (size_t i = 0; i < hall.size(); ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    Device& d = hall[i];
    EXPECT_EQ(d.row("SELECT COUNT(*) AS n FROM finance_transactions f LEFT JOIN billiard_sessions s "
                    "ON s.id = f.session_id WHERE s.id IS NULL")["n"],
              0)
        << "an income without its play";
    const Json twice = d.row(
        "SELECT COUNT(*) AS n FROM (SELECT session_id FROM finance_transactions WHERE voided_at IS NULL "
        "GROUP BY session_id HAVING COUNT(*) > 1)");
    EXPECT_EQ(static_cast<int64_t>(d.conflicts().paidTwice.size()), twice["n"].get<int64_t>());
    EXPECT_GT(d.row("SELECT COUNT(*) AS n FROM finance_transactions")["n"].get<int64_t>(), 0);
  }
  std::cout << "[soak] paid twice: " << hall[0].conflicts().paidTwice.size()
            << ", played twice: " << hall[0].conflicts().playedTwice.size() << ", refused: " << refused << "\n";
}

}  // namespace
}  // namespace kivora::cloud
