// A pulled page of changes written by the applicator: 10,000 whole-row
// upserts (500 tables, then 9,500 sessions on them) into a real SQLite file
// behind the host's SQL service, into empty tables and again over the rows
// already there. Beside it, in the same run and the same file, the same rows
// as a plain bulk insert in one transaction: directly on SQLite with one
// prepared statement per table, and as plain INSERT statements through the
// same SQL service. Prints the rows per second of each and the ratios; the
// applicator's target is at least half the direct bulk insert's throughput.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cloud/sync_applicator.h"
#include "core/platform/testing/fakes.h"
#include "core/store/store.h"
#include "native/sql_service.h"

namespace {

using namespace kivora;
namespace fs = std::filesystem;

// kRows is 10,000 rows per page; it is the count expectAllRows demands after every iteration and
// the numerator of every rows-per-second figure.
constexpr int kTables = 500;
constexpr int kSessions = 9'500;
constexpr int kRows = kTables + kSessions;
constexpr const char* kBusiness = "bench-business";

struct World {
  // The process id in the directory name keeps two concurrent runs from sharing one database file.
  fs::path dir = fs::temp_directory_path() / ("kivora-sync-apply-bench-" + std::to_string(::getpid()));
  std::unique_ptr<native::SqlService> service;
  std::unique_ptr<native::SqlServiceDatabase> database;
  testing::CaptureLog log;
  sqlite3* direct = nullptr;
  std::vector<SyncOperation> ops;  // the pulled page, tables first

  // The direct handle closes first, and the database is reset before the service it was built on;
  // only then is the directory, database file included, removed.
  ~World() {
    if (direct) sqlite3_close_v2(direct);
    database.reset();
    service.reset();
    fs::remove_all(dir);
  }
};

// Created in buildWorld and deleted at the end of main; the registered benchmark lambdas reach the
// shared file and page only through this pointer.
World* world = nullptr;

// SQLITE_OK, SQLITE_DONE and SQLITE_ROW count as success; anything else prints the handle's
// message and ends the process, so a failed step never yields a timing.
void check(int rc, sqlite3* h, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(h));
    std::exit(1);
  }
}

// Turns a minute offset into a timestamp inside one month: minute 1530 gives day 2 (1 +
// 1530/1440), hour 1 (25 % 24) and minute 30. The largest offset used, 28,647, still lands on day
// 20.
std::string iso(int64_t minute) {
  char out[32];
  std::snprintf(out, sizeof out, "2026-01-%02lldT%02lld:%02lld:00.000Z", static_cast<long long>(1 + minute / 1440),
                static_cast<long long>(minute / 60 % 24), static_cast<long long>(minute % 60));
  return out;
}

// Whole rows as the service sends them: every column under its SQL name.
void buildPage() {
  // Tables are pushed before sessions, so when the page is written in order, each session's
  // table_id names a table row that is already stored.
  for (int i = 0; i < kTables; ++i) {
    const std::string id = "table-" + std::to_string(i);
    world->ops.push_back(SyncOperation{
        "billiard_tables", id, "upsert",
        Json{{"id", id},
             {"business_id", kBusiness},
             {"name", "Table " + std::to_string(i + 1)},
             {"type", i % 10 == 0 ? "vip" : "standard"},
             {"status", "idle"},
             {"light_is_on", 0},
             {"light_driver", "http_relay"},
             {"light_config", R"({"url":"http://10.0.0.5/relay","channel":)" + std::to_string(i % 8) + "}"},
             {"sort_order", i},
             {"is_active", 1},
             {"created_at", iso(i)},
             {"updated_at", iso(i)}},
        iso(i), "op-t-" + std::to_string(i)});
  }
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "session-" + std::to_string(i);
    // Three minutes apart per session: session 2 starts at minute 66 and ends at 156, 90 minutes
    // billed at 2000 an hour for 3000.
    const int64_t start = 60 + i * 3;
    world->ops.push_back(SyncOperation{"billiard_sessions", id, "upsert",
                                       Json{{"id", id},
                                            {"business_id", kBusiness},
                                            {"table_id", "table-" + std::to_string(i % kTables)},
                                            {"tariff_id", nullptr},
                                            {"started_at", iso(start)},
                                            {"ended_at", iso(start + 90)},
                                            {"duration_minutes", 90},
                                            {"rate_per_hour", 2000.0},
                                            {"amount", 3000.0},
                                            {"payment_method", i % 3 ? "cash" : "card"},
                                            {"counterparty_id", nullptr},
                                            {"note", i % 7 ? Json(nullptr) : Json("regulars")},
                                            {"finance_transaction_id", "fin-" + std::to_string(i)},
                                            {"scheduled_end_at", nullptr},
                                            {"is_unlimited", 1},
                                            {"created_at", iso(start)},
                                            {"updated_at", iso(start + 90)}},
                                       iso(start), "op-s-" + std::to_string(i)});
  }
}

void bulkDirect();

void buildWorld() {
  world = new World();
  // Clears any directory left behind by an earlier process with the same id, so migrations start
  // from no database file.
  fs::remove_all(world->dir);
  world->service = std::make_unique<native::SqlService>(world->dir.string());
  auto name = world->service->load(native::kConnectionName);
  if (!name) {
    std::fprintf(stderr, "load: %s\n", name.error().c_str());
    std::exit(1);
  }
  world->database = std::make_unique<native::SqlServiceDatabase>(*world->service, *name);
  // The Store is used only to run the migrations that create the schema; its factory opens a
  // second SqlServiceDatabase on the same service and connection.
  Store store(
      [&]() -> Result<std::unique_ptr<Database>> {
        return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(*world->service, *name));
      },
      world->log);
  if (auto m = store.runMigrations(); !m) {
    std::fprintf(stderr, "migrations: %s\n", m.error().c_str());
    std::exit(1);
  }
  const std::string path = world->dir / "kivora.db";
  // Opened without SQLITE_OPEN_CREATE, so this fails unless the migrations have already created
  // the file at this path.
  check(sqlite3_open_v2(path.c_str(), &world->direct, SQLITE_OPEN_READWRITE, nullptr), world->direct, "open");
  check(sqlite3_exec(world->direct, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr), world->direct, "pragma");
  // The page must exist before bulkDirect, which walks world->ops; the stored rows are what
  // apply/over_existing relies on, since it has no prepare step.
  buildPage();
  bulkDirect();  // every measurement starts and ends with the whole page stored
}

void emptyTables() {
  // Sessions are deleted before tables, so no remaining session row ever names a table that has
  // already been removed.
  check(sqlite3_exec(world->direct, "DELETE FROM billiard_sessions; DELETE FROM billiard_tables", nullptr, nullptr,
                     nullptr),
        world->direct, "empty");
}

// Runs with timing paused. Any log line, not only a wrong count, ends the run, since the
// applicator reports its failures through world->log.
void expectAllRows() {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(world->direct,
                           "SELECT (SELECT COUNT(*) FROM billiard_tables) + (SELECT COUNT(*) FROM billiard_sessions)",
                           -1, &st, nullptr),
        world->direct, "count");
  check(sqlite3_step(st), world->direct, "count");
  const int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (n != kRows || !world->log.lines.empty()) {
    std::fprintf(stderr, "expected %d rows, found %lld; %zu log lines%s%s\n", kRows, static_cast<long long>(n),
                 world->log.lines.size(), world->log.lines.empty() ? "" : ": ",
                 world->log.lines.empty() ? "" : world->log.lines.front().second.c_str());
    std::exit(1);
  }
}

// The plain INSERT of one operation's whole row, as a bulk load writes it.
std::string plainInsert(const SyncOperation& op) {
  std::string columns, marks;
  // Columns and placeholders come from the same items() walk as valuesOf and bindAll, so position
  // k in each refers to the same key whatever order the JSON keeps; a table row gives 12 columns
  // and 12 marks.
  for (const auto& [name, value] : op.payload.items()) {
    columns += (columns.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
  }
  return "INSERT INTO " + op.entity + " (" + columns + ") VALUES (" + marks + ")";
}

Values valuesOf(const SyncOperation& op) {
  Values out;
  for (const auto& [name, value] : op.payload.items()) out.push_back(value);
  return out;
}

// Parameter indices start at 1, as SQLite requires. SQLITE_TRANSIENT makes SQLite copy the text,
// so the binding does not depend on how long the JSON string lives.
void bindAll(sqlite3_stmt* st, const Json& payload) {
  int i = 1;
  for (const auto& [name, v] : payload.items()) {
    if (v.is_null())
      sqlite3_bind_null(st, i);
    else if (v.is_string())
      sqlite3_bind_text(st, i, v.get_ref<const std::string&>().c_str(), -1, SQLITE_TRANSIENT);
    else if (v.is_number_integer())
      sqlite3_bind_int64(st, i, v.get<int64_t>());
    else
      sqlite3_bind_double(st, i, v.get<double>());
    ++i;
  }
}

void bulkDirect() {
  sqlite3* h = world->direct;
  check(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), h, "begin");
  // One statement per entity, prepared from the first operation of that entity; every later
  // operation of that entity must carry the same keys in the same order to match its placeholders.
  std::map<std::string, sqlite3_stmt*> prepared;
  for (const SyncOperation& op : world->ops) {
    // A new map entry starts as nullptr, and writing through this reference stores the prepared
    // handle for later operations.
    sqlite3_stmt*& st = prepared[op.entity];
    if (!st) check(sqlite3_prepare_v2(h, plainInsert(op).c_str(), -1, &st, nullptr), h, "prepare");
    bindAll(st, op.payload);
    check(sqlite3_step(st), h, "insert");
    // Resetting after each step lets the same statement run again with the next row's bindings;
    // all statements are finalized before COMMIT.
    sqlite3_reset(st);
  }
  for (auto& [entity, st] : prepared) sqlite3_finalize(st);
  check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), h, "commit");
}

void bulkService(const std::vector<std::pair<std::string, Values>>& statements) {
  Database& db = *world->database;
  // A failed BEGIN or COMMIT ends the process without a message; only a failed insert prints the
  // error.
  if (!db.execute("BEGIN", {})) std::exit(1);
  for (const auto& [sql, values] : statements)
    if (auto r = db.execute(sql, values); !r) {
      std::fprintf(stderr, "insert: %s\n", r.error().c_str());
      std::exit(1);
    }
  if (!db.execute("COMMIT", {})) std::exit(1);
}

// Keeps each run's least real and CPU time per iteration for the closing
// table: real time holds the commit's write to disk, CPU time stays
// comparable on a busy machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows (mean, median) are skipped. Each repetition shares the function name, so
      // keepLeast keeps the best repetition per benchmark.
      if (run.run_type != Run::RT_Iteration) continue;
      keepLeast(real, run.run_name.function_name, run.GetAdjustedRealTime());
      keepLeast(cpu, run.run_name.function_name, run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real, cpu;  // milliseconds per page

 private:
  static void keepLeast(std::map<std::string, double>& times, const std::string& name, double t) {
    // The first time for a name is inserted as is; later ones replace it only when smaller.
    auto [it, fresh] = times.emplace(name, t);
    if (!fresh) it->second = std::min(it->second, t);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  bool hasReps = false;
  // rfind(prefix, 0) == 0 is a prefix test. Repetitions and random interleaving are added only
  // when the caller has set no repetition count; reps and interleave stay alive until main
  // returns, as the pointers into them require.
  for (int i = 1; i < argc; ++i) hasReps = hasReps || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!hasReps) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("a page of %d upserts: %d tables, %d sessions\n", kRows, kTables, kSessions);
  buildWorld();

  // The SQL text and values are built once, outside any timing, so bulk_insert/service measures
  // only execution through the service.
  std::vector<std::pair<std::string, Values>> plain;
  for (const SyncOperation& op : world->ops) plain.emplace_back(plainInsert(op), valuesOf(op));

  // Preparation and the row check run with timing paused, so only body is timed; SetItemsProcessed
  // makes the console show rows per second.
  auto measured = [](benchmark::State& st, auto&& prepare, auto&& body) {
    for (auto _ : st) {
      st.PauseTiming();
      prepare();
      st.ResumeTiming();
      body();
      st.PauseTiming();
      expectAllRows();
      st.ResumeTiming();
    }
    st.SetItemsProcessed(st.iterations() * kRows);
  };
  auto apply = [] {
    // A new applicator per page, as after a restart: its column sets are read again.
    SyncApplicator applicator(*world->database, world->log);
    applicator.applyOperations(world->ops);
  };
  benchmark::RegisterBenchmark("bulk_insert/direct",
                               [&](benchmark::State& st) { measured(st, emptyTables, bulkDirect); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("bulk_insert/service",
                               [&](benchmark::State& st) { measured(st, emptyTables, [&] { bulkService(plain); }); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("apply/new_rows", [&](benchmark::State& st) { measured(st, emptyTables, apply); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // The empty prepare leaves the whole page stored, as each other run ends with it and
  // expectAllRows confirms, so every upsert here meets an existing row.
  benchmark::RegisterBenchmark("apply/over_existing",
                               [&](benchmark::State& st) {
                                 measured(
                                     st, [] {}, apply);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const char* names[] = {"bulk_insert/direct", "bulk_insert/service", "apply/new_rows", "apply/over_existing"};
  for (auto* times : {&reporter.real, &reporter.cpu}) {
    const bool real = times == &reporter.real;
    // operator[] yields 0 for a benchmark that did not run (for example, filtered out), and such
    // rows are skipped below. A missing direct or service time makes that column 0.
    const double direct = (*times)["bulk_insert/direct"], service = (*times)["bulk_insert/service"];
    std::printf("\n%s time, best of the repetitions; throughput against the bulk inserts\n", real ? "real" : "CPU");
    std::printf("%-22s %12s %12s %12s %12s\n", "", "ms / page", "rows / s", "vs direct", "vs service");
    for (const char* name : names) {
      const double t = (*times)[name];
      if (t == 0) continue;
      // Rows per second is kRows / (t / 1000): 20 ms gives 500,000. The ratio columns divide the
      // bulk time by this run's time, so 0.5x against direct means half its throughput.
      std::printf("%-22s %12.1f %12.0f %11.2fx %11.2fx\n", name, t, kRows / (t / 1000.0), direct / t, service / t);
    }
  }
  benchmark::Shutdown();
  delete world;
  return 0;
}
