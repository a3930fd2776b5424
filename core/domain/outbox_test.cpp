// Every writing operation is one unit of work: failing any one of its
// statements leaves the hall's tables, the staged outbox and the sync queue
// exactly as they were (the way SQLite sweeps its own fault paths). And what an
// operation hands over is what it changed, so changes made on two devices to
// one row both survive.
#include "core/domain/outbox.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/sync_applicator.h"
#include "core/domain/reservations.h"
#include "core/domain/sessions.h"
#include "core/domain/sync_outbox.h"
#include "core/domain/tables.h"
#include "core/domain/tariffs.h"
#include "core/domain/waitlist.h"
#include "core/platform/testing/fakes.h"
#include "core/platform/testing/sqlite.h"
#include "core/store/store.h"

namespace kivora::domain {
namespace {

constexpr const char* kBusiness = "biz-1";
constexpr std::array<const char*, 8> kHallTables = {
    "billiard_tables",      "billiard_tariffs",    "billiard_sessions",      "billiard_reservations",
    "finance_transactions", "billiard_rate_rules", "billiard_hall_settings", "billiard_waitlist"};

// Passes every statement on, except that it fails the `failAt`-th one (counted
// from 1 over selects and executes alike) or the first whose SQL begins with
// `failPrefix`, without running it.
class FailingDatabase : public Database {
 public:
  explicit FailingDatabase(Database& inner) : inner_(inner) {}

  Result<Rows> select(const std::string& sql, const Values& values) override {
    if (hit(sql)) return fail("injected fault: " + sql);
    return inner_.select(sql, values);
  }
  Result<ExecResult> execute(const std::string& sql, const Values& values) override {
    if (hit(sql)) return fail("injected fault: " + sql);
    return inner_.execute(sql, values);
  }

  // Rearming resets the counter, so `n` counts from this call and not from the device's migrations
  // or seeding. It does not clear a prefix set by failFirst.
  void failAt(size_t n) { failAt_ = n, count_ = 0, injected_ = false; }
  // The counter is left running. `injected_` is cleared, so exactly one statement matching the
  // prefix fails: the first match after arming.
  void failFirst(std::string prefix) { failPrefix_ = std::move(prefix), injected_ = false; }
  // `injected_` is left as it was, so a caller can disarm first and still ask whether the
  // operation it just ran hit the fault.
  void failNothing() { failAt_ = 0, failPrefix_.reset(); }
  bool injected() const { return injected_; }

 private:
  // Every statement advances the counter, even when nothing is armed. Example: after failAt(3),
  // statements one and two pass, the third fails, and the fourth passes again because the count is
  // then 4. A prefix stops matching once any fault has been injected.
  bool hit(const std::string& sql) {
    ++count_;
    const bool byCount = failAt_ != 0 && count_ == failAt_;
    const bool byText = failPrefix_ && !injected_ && sql.rfind(*failPrefix_, 0) == 0;
    if (!byCount && !byText) return false;
    injected_ = true;
    return true;
  }

  // Held by reference; the wrapped database must outlive this wrapper.
  Database& inner_;
  size_t failAt_ = 0;
  size_t count_ = 0;
  std::optional<std::string> failPrefix_;
  bool injected_ = false;
};

// Hands the store a database it does not own.
class Borrowed : public Database {
 public:
  // Store's factory returns an owning pointer. Handing it this forwarder lets the store delete
  // what it was given without destroying the failing wrapper or the raw connection beneath it.
  explicit Borrowed(Database& d) : d_(d) {}
  Result<Rows> select(const std::string& sql, const Values& v) override { return d_.select(sql, v); }
  Result<ExecResult> execute(const std::string& sql, const Values& v) override { return d_.execute(sql, v); }

 private:
  Database& d_;
};

// One device: a migrated in-memory database seen through the failing wrapper,
// signed in to kBusiness, with its queue and outbox.
struct Device {
  kivora::testing::Sqlite sql;
  kivora::testing::CaptureLog log;
  // The unwrapped connection. Inspection in rows() and row() reads through it, so those selects
  // neither advance the fault counter nor can be failed.
  std::unique_ptr<Database> raw;
  // Set in the constructor body before migrations. The store's factory dereferences it only when
  // it opens a connection, so declaration order does not matter for it.
  std::unique_ptr<FailingDatabase> db;
  Store store{[this]() -> Result<std::unique_ptr<Database>> { return std::unique_ptr<Database>(new Borrowed(*db)); },
              log};
  kivora::testing::FakeClock clock{1'767'225'600'000 /* 2026-01-01T00:00:00Z */};
  kivora::testing::SeededRandom random;
  kivora::testing::MemoryKeyValueStore kv;
  // Members initialise in declaration order, and sync and outbox take the stores declared above
  // them by reference, so these three lines must keep this order.
  AuthStore auth{kv, random, log};
  SyncStore sync{kv, auth, clock, random, log};
  SyncOutbox outbox{sync, random, log};

  // Migrations run through the failing wrapper, but nothing is armed yet, so they cannot be
  // failed.
  Device() {
    auto opened = sql.open();
    EXPECT_TRUE(opened.ok()) << opened.error();
    raw = std::move(*opened);
    db = std::make_unique<FailingDatabase>(*raw);
    auto migrated = store.runMigrations();
    EXPECT_TRUE(migrated.ok()) << migrated.error();
    // Signs in as owner of kBusiness. Operations send business_id through this and stamp it into
    // every payload the tests compare.
    auth.setAuth(std::string("access"), std::string("refresh"), Json{{"email", "op@example.com"}},
                 Json{{"id", kBusiness}, {"name", "Hall"}, {"currency", "KZT"}}, std::string("owner"));
  }

  // Operations write through the failing wrapper so injected faults reach them, and stage into
  // this device's outbox.
  DomainContext ctx() {
    DomainContext c{*db, clock, random, log};
    c.outbox = &outbox;
    c.auth = &auth;
    return c;
  }

  // A failed read is recorded as a test failure and yields no rows, so snapshots still compare and
  // show the difference.
  Rows rows(const std::string& sql) {
    auto r = raw->select(sql);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Rows{};
  }
  // A missing row gives a null Json, so field reads such as ended_at on it are null rather than
  // throwing.
  Json row(const std::string& table, const std::string& id) {
    auto r = raw->select("SELECT * FROM " + table + " WHERE id=?", {id});
    return r.ok() && !r->empty() ? r->front().toJson() : Json();
  }

  // The five hall tables, row by row.
  Json tables() {
    // Ordering by id makes two devices with the same rows produce equal snapshots whatever order
    // the rows were inserted in.
    Json out = Json::object();
    for (const char* t : kHallTables) {
      Json list = Json::array();
      for (Row& r : rows(std::string("SELECT * FROM ") + t + " ORDER BY id")) list.push_back(r.toJson());
      out[t] = std::move(list);
    }
    return out;
  }
  // What waits for the other devices: staged and queued.
  Json outgoing() {
    // Staged rows are taken in seq order and queued ops in the sync store's order, so an order
    // change counts as a difference.
    Json staged = Json::array();
    for (Row& r : rows("SELECT * FROM sync_outbox ORDER BY seq")) staged.push_back(r.toJson());
    Json queued = Json::array();
    for (const auto& op : sync.pendingOps()) queued.push_back(op.toJson());
    return Json{{"staged", staged}, {"queued", queued}};
  }
  // The whole state a unit of work must either change completely or leave untouched.
  Json everything() { return Json{{"tables", tables()}, {"outgoing", outgoing()}}; }
};

// The hall every sweep starts from: T1 in play (S1), T2 free with a booking
// (R1), T3 free and never used, one tariff, one party waiting (W1); all of
// it already queued.
struct Hall {
  std::string t1, t2, t3, tariff, s1, r1, w1;
};

// The sweep discards this result on fresh devices and runs the reference device's ids against
// them. It relies on the seeded random and fake clock giving every device the same ids.
Hall seed(Device& d) {
  Hall h;
  auto ctx = d.ctx();
  // Dereferencing assumes each seeding step succeeds; no fault is armed while seeding.
  h.t1 = *createTable(ctx, kBusiness, "T1");
  h.t2 = *createTable(ctx, kBusiness, "T2");
  h.t3 = *createTable(ctx, kBusiness, "T3");
  TariffInput tariff;
  tariff.businessId = kBusiness;
  tariff.name = "1 h";
  tariff.durationMinutes = 60;
  tariff.price = 1000;
  h.tariff = *upsertTariff(ctx, tariff);
  StartSessionRequest start;
  start.businessId = kBusiness;
  start.tableId = h.t1;
  start.tariffId = h.tariff;
  h.s1 = *startSession(ctx, start);
  ReservationRequest booking;
  booking.businessId = kBusiness;
  booking.tableId = h.t2;
  booking.clientName = "Aigerim";
  booking.clientPhone = std::string("+7 700 000 00 00");
  booking.note = std::string("window");
  booking.reservedFrom = "2026-01-01T20:00:00.000Z";
  booking.reservedUntil = "2026-01-01T22:00:00.000Z";
  h.r1 = *createReservation(ctx, booking);
  WaitlistRequest party;
  party.businessId = kBusiness;
  party.partyName = "Aida";
  party.partySize = 3;
  h.w1 = *addToWaitlist(ctx, party);
  // Leaves S1 with 95 minutes of play, and every later write's updated_at is 95 minutes past the
  // clock's start.
  d.clock.advance(95 * 60'000);
  return h;
}

// A cash payment for T1, the table S1 plays on.
EndSessionPayment payment(double amount) {
  EndSessionPayment p;
  p.businessId = kBusiness;
  p.tableName = "T1";
  p.amount = amount;
  p.paymentMethod = "cash";
  return p;
}

// Keeps only success or the error; the new id is dropped.
Status settle(Result<std::string> r) { return r ? okStatus() : r.takeError(); }

struct WritingOperation {
  const char* name;
  std::function<Status(Device&, const Hall&)> run;
};

// Built once; every test that sweeps sees the same list in the same order.
const std::vector<WritingOperation>& writingOperations() {
  static const std::vector<WritingOperation> ops = {
      {"start",
       [](Device& d, const Hall& h) {
         StartSessionRequest r;
         r.businessId = kBusiness;
         r.tableId = h.t2;
         // Starts unlimited play on T2, the table that holds booking R1.
         r.isUnlimited = true;
         r.tariffId = h.tariff;
         r.note = std::string("regulars");
         return settle(startSession(d.ctx(), r));
       }},
      {"end", [](Device& d, const Hall& h) { return endSession(d.ctx(), h.s1, h.t1, payment(1000)); }},
      {"waitlist add",
       [](Device& d, const Hall&) {
         WaitlistRequest r;
         r.businessId = kBusiness;
         r.partyName = "Ben";
         r.partySize = 2;
         r.phone = std::string("+7 701 000 00 00");
         return settle(addToWaitlist(d.ctx(), r));
       }},
      {"waitlist leave", [](Device& d, const Hall& h) { return leaveWaitlist(d.ctx(), h.w1); }},
      {"waitlist seat",
       [](Device& d, const Hall& h) {
         StartSessionRequest r;
         r.businessId = kBusiness;
         r.tableId = h.t3;
         r.tariffId = h.tariff;
         return settle(seatParty(d.ctx(), h.w1, r));
       }},
      {"end discounted",
       [](Device& d, const Hall& h) {
         EndSessionPayment p = payment(1200);
         // Asks for a 10 percent discount with a reason, on a payment of 1200 against an offered
         // 1000.
         p.discount = DiscountRequest{DiscountKind::Percent, 10, std::string("regulars")};
         p.offeredAmount = 1000;
         return endSession(d.ctx(), h.s1, h.t1, p);
       }},
      {"void", [](Device& d, const Hall& h) { return voidSession(d.ctx(), h.s1, h.t1, "started by mistake"); }},
      {"pause", [](Device& d, const Hall& h) { return pauseSession(d.ctx(), h.s1, h.t1); }},
      {"extend", [](Device& d, const Hall& h) { return settle(extendSession(d.ctx(), h.s1, 15)); }},
      {"transfer", [](Device& d, const Hall& h) { return transferSession(d.ctx(), h.s1, h.t1, h.t3); }},
      {"table create", [](Device& d, const Hall&) { return settle(createTable(d.ctx(), kBusiness, "T4", "pool")); }},
      {"table update",
       [](Device& d, const Hall& h) {
         return updateTable(d.ctx(), h.t2, TablePatch::fromJson(Json{{"name", "Corner"}, {"sortOrder", 4}}));
       }},
      {"table delete", [](Device& d, const Hall& h) { return deleteTable(d.ctx(), h.t3); }},
      {"tariff create",
       [](Device& d, const Hall&) {
         TariffInput t;
         t.businessId = kBusiness;
         t.name = "30 min";
         t.durationMinutes = 30;
         t.price = 600;
         t.sortOrder = 1;
         return settle(upsertTariff(d.ctx(), t));
       }},
      {"tariff update",
       [](Device& d, const Hall& h) {
         TariffInput t;
         t.id = h.tariff;
         t.businessId = kBusiness;
         t.name = "1 h";
         t.durationMinutes = 60;
         t.price = 1200;
         return settle(upsertTariff(d.ctx(), t));
       }},
      {"tariff delete", [](Device& d, const Hall& h) { return deleteTariff(d.ctx(), h.tariff); }},
      {"reservation create",
       [](Device& d, const Hall& h) {
         ReservationRequest r;
         r.businessId = kBusiness;
         r.tableId = h.t3;
         r.clientName = "Dana";
         r.reservedFrom = "2026-01-02T18:00:00.000Z";
         r.reservedUntil = "2026-01-02T19:00:00.000Z";
         return settle(createReservation(d.ctx(), r));
       }},
      {"reservation update",
       [](Device& d, const Hall& h) {
         // Null values in the patch clear the stored phone and note.
         return updateReservation(d.ctx(), h.r1,
                                  ReservationPatch::fromJson(Json{{"clientPhone", nullptr}, {"note", nullptr}}));
       }},
      {"reservation cancel", [](Device& d, const Hall& h) { return cancelReservation(d.ctx(), h.r1); }},
      {"reservation arrive",
       [](Device& d, const Hall& h) {
         ReservationPatch p;
         p.status = std::string("arrived");
         return updateReservation(d.ctx(), h.r1, p);
       }},
      {"table settings save",
       [](Device& d, const Hall& h) {
         // Builds the form from T2's current row, read through the raw connection so the read
         // cannot be failed.
         auto table = BilliardTable::fromRow(Row::fromJson(d.row("billiard_tables", h.t2)));
         TableSettingsForm form{"T2 window", "snooker",           true,
                                "2",         std::string("mqtt"), std::string(R"({"host":"10.0.0.5","topic":"t2"})")};
         auto patch = tableSettingsPatch(table, form);
         if (!patch) return Status(patch.takeError());
         return updateTable(d.ctx(), h.t2, *patch);
       }},
      {"sign-in to another hall's wipe",
       [](Device& d, const Hall&) {
         // What signing in to another hall does to the device's records.
         Status wiped = d.store.wipeLocalData();
         // The queue is reset only when the wipe succeeded, so a failed wipe leaves the queue as
         // well as the tables as they were.
         if (wiped) d.sync.reset();
         return wiped;
       }},
  };
  return ops;
}

// For each operation, a reference run gives the wanted end state. Then, on a fresh device per `n`,
// the n-th statement is failed, and the outcome must be all of the change or none of it.
TEST(UnitOfWork, FailingAnyStatementOfAnOperationLeavesNothingBehind) {
  for (const WritingOperation& op : writingOperations()) {
    SCOPED_TRACE(op.name);
    // What the operation does when nothing fails.
    Device reference;
    const Hall hall = seed(reference);
    Status done = op.run(reference, hall);
    ASSERT_TRUE(done.ok()) << done.error();
    const Json wanted = reference.everything();
    // A committed unit hands everything it staged over to the queue, so nothing may stay staged
    // after a clean run.
    ASSERT_TRUE(wanted["outgoing"]["staged"].empty());

    size_t failures = 0;
    // Runs until `n` passes the operation's last statement, which shows up as no injection.
    for (size_t n = 1;; ++n) {
      SCOPED_TRACE("statement " + std::to_string(n));
      Device d;
      seed(d);
      const Json before = d.everything();
      d.db->failAt(n);
      Status outcome = op.run(d, hall);
      d.db->failNothing();
      if (!d.db->injected()) {
        // Past the operation's last statement: it ran whole.
        EXPECT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(d.everything(), wanted);
        break;
      }
      // The operation reported failure, so its writes must have been rolled back and nothing
      // queued.
      if (!outcome.ok()) {
        ++failures;
        EXPECT_EQ(d.everything(), before) << outcome.error();
        continue;
      }
      // The fault came after the commit (the hand-over): the rows are whole,
      // and what is still staged reaches the queue at the next start, once.
      EXPECT_EQ(d.tables(), wanted["tables"]);
      handOverStagedChanges(*d.db, d.sync, d.log);
      handOverStagedChanges(*d.db, d.sync, d.log);
      EXPECT_EQ(d.outgoing(), wanted["outgoing"]);
      // Stops an operation that keeps issuing statements from looping the sweep forever.
      ASSERT_LT(n, 200u) << "the operation never stops running statements";
    }
    // At least one statement must be able to fail the operation; otherwise the sweep proved
    // nothing.
    EXPECT_GT(failures, 0u);
  }
}

// Both failed tries run on the same device, each from the state the previous one left. A third,
// clean end must then book income exactly once.
TEST(UnitOfWork, AnEndThatFailsAtItsLastStatementCanBeEndedAgainOnce) {
  Device d;
  const Hall h = seed(d);
  const Json before = d.everything();
  // The table's update (the last write), then the commit itself.
  for (const char* last : {"UPDATE billiard_tables", "COMMIT"}) {
    SCOPED_TRACE(last);
    // failFirst clears the injected flag, so each pass fails its own first match.
    d.db->failFirst(last);
    Status ended = endSession(d.ctx(), h.s1, h.t1, payment(1000));
    d.db->failNothing();
    ASSERT_TRUE(d.db->injected());
    ASSERT_FALSE(ended.ok());
    // The error must carry the injected text, showing that the operation returned the statement's
    // own failure.
    EXPECT_NE(ended.error().find("injected fault"), std::string::npos);  // the operation's own error
    EXPECT_TRUE(d.rows("SELECT id FROM finance_transactions").empty());
    EXPECT_TRUE(d.row("billiard_sessions", h.s1)["ended_at"].is_null());
    EXPECT_EQ(d.row("billiard_tables", h.t1)["status"], "playing");
    EXPECT_EQ(d.everything(), before);
  }

  ASSERT_TRUE(endSession(d.ctx(), h.s1, h.t1, payment(1000)).ok());
  EXPECT_EQ(d.rows("SELECT id FROM finance_transactions").size(), 1u);
  EXPECT_EQ(d.row("billiard_tables", h.t1)["status"], "idle");
  const auto& queued = d.sync.pendingOps();
  size_t incomes = 0;
  // Counts queued finance ops; two failed ends plus one success must queue one income, not three.
  for (const auto& op : queued) incomes += op.entity == "finance_transactions";
  EXPECT_EQ(incomes, 1u);
  EXPECT_EQ(d.everything()["outgoing"]["staged"].size(), 0u);
}

// An operation called inside an outer unit hands nothing to the queue itself. Only the outermost
// commit hands over, and an outer failure undoes the inner work too.
TEST(UnitOfWork, NestedUnitsHandOverOnceWhenTheOutermostCommits) {
  Device d;
  const Hall h = seed(d);
  const size_t queued = d.sync.pendingCount();
  auto ctx = d.ctx();
  // The outer unit fails after an inner one committed: neither stays.
  Status failed = unitOfWork(ctx, "2026-01-01T02:00:00.000Z", [&](Changes&) -> Status {
    if (Status s = cancelReservation(ctx, h.r1); !s) return s;
    // The inner cancel has returned but the outer unit is still open, so the queue must be
    // unchanged.
    EXPECT_EQ(d.sync.pendingCount(), queued);  // nothing handed over inside
    return fail("refused after the booking");
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(d.row("billiard_reservations", h.r1)["status"], "pending");
  EXPECT_EQ(d.sync.pendingCount(), queued);
  EXPECT_TRUE(d.rows("SELECT seq FROM sync_outbox").empty());

  Status done = unitOfWork(ctx, "2026-01-01T02:00:00.000Z", [&](Changes&) -> Status {
    if (Status s = cancelReservation(ctx, h.r1); !s) return s;
    return updateTable(ctx, h.t2, TablePatch::fromJson(Json{{"status", "maintenance"}}));
  });
  ASSERT_TRUE(done.ok()) << done.error();
  // The outer commit queues both changes, in the order the inner calls made them.
  ASSERT_EQ(d.sync.pendingCount(), queued + 2);
  EXPECT_EQ(d.sync.pendingOps()[queued].entity, "billiard_reservations");
  EXPECT_EQ(d.sync.pendingOps()[queued + 1].entity, "billiard_tables");
  EXPECT_TRUE(d.rows("SELECT seq FROM sync_outbox").empty());
}

// What the service and every device end with: the operations applied in the
// service's order, as a device's applicator applies them.
void apply(Device& d, const std::vector<SyncOperation>& ops) {
  // Applies to the raw connection, as incoming changes from the service would be applied.
  SyncApplicator applicator(*d.raw, d.log);
  applicator.applyOperations(ops);
}

// Takes every pending op and marks it as pushed, leaving the device's queue as a completed push
// would.
std::vector<SyncOperation> takeQueue(Device& d) {
  std::vector<SyncOperation> ops = d.sync.pendingOps();
  std::vector<std::string> sent;
  for (const auto& op : ops) sent.push_back(op.opId);
  d.sync.completePush(sent, "1", {});
  return ops;
}

TEST(Patches, PlayOnOneDeviceKeepsARenameMadeOnAnother) {
  // Two devices with T1 synced, and the service's copy of the hall.
  Device a, b, service;
  const std::string t1 = *createTable(a.ctx(), kBusiness, "T1");
  const auto created = takeQueue(a);
  apply(b, created);
  apply(service, created);

  // B is stopped. A renames T1, and the rename reaches the service.
  TablePatch rename;
  rename.name = std::string("T1-renamed");
  ASSERT_TRUE(updateTable(a.ctx(), t1, rename).ok());
  const auto renamed = takeQueue(a);
  ASSERT_EQ(renamed.size(), 1u);
  // The rename sends only the name plus id, business_id and updated_at, so it cannot overwrite
  // other columns elsewhere.
  EXPECT_EQ(
      renamed[0].payload,
      (Json{
          {"id", t1}, {"business_id", kBusiness}, {"name", "T1-renamed"}, {"updated_at", "2026-01-01T00:00:00.000Z"}}));
  apply(service, renamed);

  // B starts without having pulled and begins play on T1; its changes reach the
  // service after the rename.
  b.clock.advance(60'000);
  StartSessionRequest start;
  start.businessId = kBusiness;
  start.tableId = t1;
  start.isUnlimited = true;
  ASSERT_TRUE(startSession(b.ctx(), start).ok());
  const auto played = takeQueue(b);
  // B's play payloads never carry a name, so applying them after the rename cannot bring back the
  // old name.
  for (const auto& op : played) EXPECT_FALSE(op.payload.contains("name")) << op.entity;
  apply(service, played);
  apply(a, played);
  // B receives the rename only after its own play has been applied elsewhere, so each device sees
  // the two changes in a different order.
  apply(b, renamed);

  for (Device* d : {&service, &a, &b}) {
    const Json row = d->row("billiard_tables", t1);
    EXPECT_EQ(row["name"], "T1-renamed");
    EXPECT_EQ(row["status"], "playing");
  }
  EXPECT_EQ(service.tables()["billiard_sessions"], b.tables()["billiard_sessions"]);
}

TEST(Patches, AnOperationSendsOnlyWhatItChanged) {
  Device d;
  const Hall h = seed(d);
  // Empties the queue of the seeded changes so counts and indexes start at zero.
  d.sync.reset();
  // A save that repeats every field but one sends that one.
  ReservationPatch same = ReservationPatch::fromJson(
      Json{{"tableId", h.t2}, {"clientName", "Aigerim"}, {"clientPhone", "+7 700 000 00 00"}, {"note", nullptr}});
  // The patch repeats the seeded table, name and phone and changes only the note (window to null),
  // so only the note is sent.
  ASSERT_TRUE(updateReservation(d.ctx(), h.r1, same).ok());
  ASSERT_EQ(d.sync.pendingCount(), 1u);
  EXPECT_EQ(
      d.sync.pendingOps()[0].payload,
      (Json{{"id", h.r1}, {"business_id", kBusiness}, {"note", nullptr}, {"updated_at", "2026-01-01T01:35:00.000Z"}}));
  EXPECT_TRUE(d.row("billiard_reservations", h.r1)["note"].is_null());
  // Nothing different: nothing written, nothing sent.
  const Json before = d.everything();
  // A repeat of the same save finds no difference, so it writes and queues nothing and updated_at
  // stays as it was.
  ASSERT_TRUE(updateReservation(d.ctx(), h.r1, same).ok());
  EXPECT_EQ(d.everything(), before);

  // Moving play sends the session's table and each table's status, nothing else.
  ASSERT_TRUE(transferSession(d.ctx(), h.s1, h.t1, h.t3).ok());
  // One op from the note change plus three from the transfer: the session's table_id and each
  // table's status.
  ASSERT_EQ(d.sync.pendingCount(), 4u);
  EXPECT_EQ(
      d.sync.pendingOps()[1].payload,
      (Json{{"id", h.s1}, {"business_id", kBusiness}, {"table_id", h.t3}, {"updated_at", "2026-01-01T01:35:00.000Z"}}));
  EXPECT_EQ(
      d.sync.pendingOps()[2].payload,
      (Json{{"id", h.t1}, {"business_id", kBusiness}, {"status", "idle"}, {"updated_at", "2026-01-01T01:35:00.000Z"}}));
  EXPECT_EQ(d.sync.pendingOps()[3].payload, (Json{{"id", h.t3},
                                                  {"business_id", kBusiness},
                                                  {"status", "playing"},
                                                  {"updated_at", "2026-01-01T01:35:00.000Z"}}));
}

}  // namespace
}  // namespace kivora::domain
