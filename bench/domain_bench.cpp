// The hall's reads on a year of history: 200 tables, 5,000 reservations and
// 100,000 ended sessions in a real SQLite file behind the host's SQL service.
// Each read through the domain is measured beside the very statements it
// issued, run directly on SQLite in the same process (prepared once, bound,
// stepped, every cell read), and beside the plain statements the reads are
// defined by. Prints each statement's query plan and the time ratios.
//
// Run under callgrind (valgrind --tool=callgrind), it counts instructions
// instead of timing: each way of running a read is counted alone over a few
// runs and the ratios of the counts are printed, which stay the same however
// busy the machine is.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KIVORA_HAS_CALLGRIND 1
#else
#define KIVORA_HAS_CALLGRIND 0
#endif

#include "core/domain/reports.h"
#include "core/domain/reservations.h"
#include "core/domain/tables.h"
#include "core/platform/testing/fakes.h"
#include "core/store/store.h"
#include "core/util/time.h"
#include "native/sql_service.h"

namespace {

using namespace kivora;
namespace fs = std::filesystem;

constexpr const char* kBusiness = "bench-business";
constexpr int kTables = 200;
constexpr int kReservations = 5000;
constexpr int kSessions = 100'000;
constexpr int kRunning = 60;
constexpr int kOffsetMinutes = 300;  // a hall east of UTC

struct Statement {
  std::string sql;
  Values values;
  sqlite3_stmt* kept = nullptr;  // prepared once on the tuned direct connection
};

// Passes every request through and keeps the selects it saw.
class RecordingDatabase : public Database {
 public:
  explicit RecordingDatabase(Database& inner) : inner_(inner) {}
  Result<Rows> select(const std::string& sql, const Values& v) override {
    if (recording) seen.push_back({sql, v});
    return inner_.select(sql, v);
  }
  Result<ExecResult> execute(const std::string& sql, const Values& v) override { return inner_.execute(sql, v); }
  bool recording = false;
  std::vector<Statement> seen;

 private:
  Database& inner_;
};

// KIVORA_BENCH_WORLD names a directory that keeps the database between runs:
// built there once, then reused (for profiling the reads alone).
const char* keptWorld() {
  const char* dir = std::getenv("KIVORA_BENCH_WORLD");
  return dir && *dir ? dir : nullptr;
}

struct World {
  fs::path dir = keptWorld() ? fs::path(keptWorld())
                             : fs::temp_directory_path() / ("kivora-domain-bench-" + std::to_string(::getpid()));
  std::unique_ptr<native::SqlService> service;
  std::unique_ptr<native::SqlServiceDatabase> database;
  std::unique_ptr<RecordingDatabase> recording;
  testing::FakeClock clock{*millisFromIso("2025-12-31T12:00:00.000Z"), kOffsetMinutes};
  testing::SeededRandom random{42};
  testing::CaptureLog log;
  sqlite3* direct = nullptr;        // a bare client's connection (SQLite's defaults)
  sqlite3* tuned = nullptr;         // set up as the service sets up its connection
  std::vector<sqlite3_stmt*> kept;  // the tuned connection's prepared statements

  domain::DomainContext ctx() { return domain::DomainContext{*recording, clock, random, log}; }

  ~World() {
    for (sqlite3_stmt* st : kept) sqlite3_finalize(st);
    if (tuned) sqlite3_close_v2(tuned);
    if (direct) sqlite3_close_v2(direct);
    recording.reset();
    database.reset();
    service.reset();
    if (!keptWorld()) fs::remove_all(dir);
  }
};

World* world = nullptr;

void check(int rc, sqlite3* h, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(h));
    std::exit(1);
  }
}

void bindAll(sqlite3_stmt* st, const Values& values) {
  int i = 1;
  for (const Json& v : values) {
    if (v.is_null())
      sqlite3_bind_null(st, i);
    else if (v.is_string())
      sqlite3_bind_text(st, i, v.get_ref<const std::string&>().c_str(), -1, SQLITE_STATIC);
    else if (v.is_number_integer())
      sqlite3_bind_int64(st, i, v.get<int64_t>());
    else
      sqlite3_bind_double(st, i, v.get<double>());
    ++i;
  }
}

// Reads every cell of the current row, as a client that uses them would.
int64_t readCells(sqlite3_stmt* st, int n) {
  int64_t cells = 0;
  for (int c = 0; c < n; ++c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_INTEGER: cells += sqlite3_column_int64(st, c) & 1; break;
      case SQLITE_FLOAT: cells += sqlite3_column_double(st, c) > 0; break;
      case SQLITE_TEXT: cells += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) != nullptr); break;
      default: break;
    }
  }
  return cells;
}

// Runs one statement as a bare SQLite client would: prepares it, binds its
// values, steps it, reads every cell and finalizes it.
int64_t runDirect(sqlite3* h, const Statement& s) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(h, s.sql.c_str(), -1, &st, nullptr), h, "prepare");
  bindAll(st, s.values);
  int64_t cells = 0;
  const int n = sqlite3_column_count(st);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) cells += readCells(st, n);
  check(rc, h, "step");
  sqlite3_finalize(st);
  return cells;
}

// Prepares the statements once on the tuned connection, as the service keeps
// its statements.
std::vector<Statement> kept(std::vector<Statement> statements) {
  for (Statement& s : statements) {
    check(sqlite3_prepare_v3(world->tuned, s.sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s.kept, nullptr),
          world->tuned, "prepare");
    world->kept.push_back(s.kept);
  }
  return statements;
}

// Runs one kept statement on the tuned connection: binds its values (in
// place, as the service does), steps it, reads every cell and resets it.
// What the service can at best do.
int64_t runKept(const Statement& s) {
  sqlite3_stmt* st = s.kept;
  bindAll(st, s.values);
  int64_t cells = 0;
  const int n = sqlite3_column_count(st);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) cells += readCells(st, n);
  check(rc, world->tuned, "step");
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return cells;
}

void buildWorld() {
  world = new World();
  const bool reuse = keptWorld() && fs::exists(world->dir / "kivora.db");
  if (!reuse) fs::remove_all(world->dir);
  world->service = std::make_unique<native::SqlService>(world->dir.string());
  auto name = world->service->load(native::kConnectionName);
  if (!name) {
    std::fprintf(stderr, "load: %s\n", name.error().c_str());
    std::exit(1);
  }
  world->database = std::make_unique<native::SqlServiceDatabase>(*world->service, *name);
  world->recording = std::make_unique<RecordingDatabase>(*world->database);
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
  check(sqlite3_open_v2(path.c_str(), &world->direct, SQLITE_OPEN_READWRITE, nullptr), world->direct, "open");
  // The tuned connection is opened and set up as the service opens its own:
  // no per-call mutex, foreign keys, and the service's temporary storage.
  check(sqlite3_open_v2(path.c_str(), &world->tuned, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
        world->tuned, "open");
  auto tempStore = world->database->select("PRAGMA temp_store", {});
  if (!tempStore || tempStore->empty()) std::abort();
  const std::string setup = "PRAGMA foreign_keys=ON; PRAGMA temp_store=" + (*tempStore)[0]["temp_store"].dump() + ";";
  check(sqlite3_exec(world->tuned, setup.c_str(), nullptr, nullptr, nullptr), world->tuned, "set up");
  std::printf("service connection: temp_store=%s\n", (*tempStore)[0]["temp_store"].dump().c_str());
  sqlite3* h = world->direct;
  if (reuse) return;
  check(sqlite3_exec(h, "PRAGMA foreign_keys=ON; BEGIN", nullptr, nullptr, nullptr), h, "begin");

  auto insert = [&](const char* sql, const Values& values) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(h, sql, -1, &st, nullptr), h, "prepare insert");
    bindAll(st, values);
    check(sqlite3_step(st), h, "insert");
    sqlite3_finalize(st);
  };
  testing::SeededRandom r(7);
  auto rnd = [&](int mod) {
    uint8_t b[4];
    r.fill(b, 4);
    return static_cast<int>(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) & 0x7fffffff) % mod;
  };
  const std::string created = "2025-01-01T00:00:00.000Z";
  std::vector<std::string> tables;
  for (int i = 0; i < kTables; ++i) {
    tables.push_back("table-" + std::to_string(1000 + i));
    insert(
        "INSERT INTO billiard_tables (id, business_id, name, type, status, sort_order, created_at, updated_at) "
        "VALUES (?, ?, ?, 'standard', ?, ?, ?, ?)",
        {tables.back(), kBusiness, "Table " + std::to_string(i + 1), i < kRunning ? "playing" : "idle", i % 10, created,
         created});
  }
  const int64_t now = world->clock.nowMillis();
  const int64_t yearStart = *millisFromIso("2025-01-01T00:00:00.000Z");
  const int64_t span = now - 3 * 3'600'000 - yearStart;
  for (int i = 0; i < kSessions; ++i) {
    const int64_t start = yearStart + span * i / kSessions;
    const int minutes = 30 + rnd(150);
    const std::string startIso = isoFromMillis(start), endIso = isoFromMillis(start + minutes * kMillisPerMinute);
    insert(
        "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, "
        "rate_per_hour, amount, payment_method, is_unlimited, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, 1, ?, ?)",
        {"session-" + std::to_string(i), kBusiness, tables[rnd(kTables)], startIso, endIso, minutes,
         500.0 + rnd(40) * 50, i % 3 == 0 ? "card" : "cash", startIso, endIso});
  }
  for (int i = 0; i < kRunning; ++i) {
    const std::string startIso = isoFromMillis(now - rnd(120) * kMillisPerMinute);
    insert(
        "INSERT INTO billiard_sessions (id, business_id, table_id, started_at, rate_per_hour, is_unlimited, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, 0, 1, ?, ?)",
        {"running-" + std::to_string(i), kBusiness, tables[i], startIso, startIso, startIso});
  }
  // Bookings over the year and the two weeks ahead.
  const int64_t resSpan = now + 14 * kMillisPerDay - yearStart;
  for (int i = 0; i < kReservations; ++i) {
    const int64_t from = yearStart + resSpan * i / kReservations;
    const std::string fromIso = isoFromMillis(from);
    const char* statuses[] = {"pending", "confirmed", "arrived", "cancelled"};
    insert(
        "INSERT INTO billiard_reservations (id, business_id, table_id, client_name, reserved_from, "
        "reserved_until, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"res-" + std::to_string(i), kBusiness, tables[rnd(kTables)], "Client " + std::to_string(i), fromIso,
         isoFromMillis(from + (60 + rnd(120)) * kMillisPerMinute), statuses[rnd(4)], fromIso, fromIso});
  }
  check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), h, "commit");
}

// --- the reads

using Read = std::function<void()>;

domain::DomainContext readCtx() { return world->ctx(); }

void floorRefresh() {
  auto c = readCtx();
  auto t = domain::listTables(c, kBusiness);
  auto d = domain::dashboardStats(c, kBusiness);
  auto r = domain::listUpcomingReservations(c, kBusiness);
  if (!t || !d || !r) std::abort();
  benchmark::DoNotOptimize(t->size() + r->size());
  benchmark::DoNotOptimize(d->todayRevenue);
}

void daily90() {
  auto d = domain::dailyRevenue(readCtx(), kBusiness, 90);
  if (!d) std::abort();
  benchmark::DoNotOptimize(d->size());
}

void tables90() {
  auto t = domain::tableRevenue(readCtx(), kBusiness, 90);
  if (!t) std::abort();
  benchmark::DoNotOptimize(t->size());
}

void history100() {
  auto h = domain::listSessionHistory(readCtx(), kBusiness, 100);
  if (!h) std::abort();
  benchmark::DoNotOptimize(h->size());
}

std::vector<Statement> recordOf(const Read& read) {
  world->recording->seen.clear();
  world->recording->recording = true;
  read();
  world->recording->recording = false;
  return world->recording->seen;
}

// The plain statements the reads are defined by, with the same values.
std::vector<Statement> writtenOf(const std::string& name) {
  const int64_t now = world->clock.nowMillis();
  const std::string first = domain::periodFirstDay(now, 90);
  const auto [dayStart, dayEnd] = domain::localDayBounds(world->clock, now);
  const std::string nowIso = isoFromMillis(now);
  if (name == "floor_refresh")
    return {
        {"SELECT t.*, s.id AS session_id, s.tariff_id AS session_tariff_id, s.started_at AS session_started_at, "
         "s.rate_per_hour AS session_rate_per_hour, s.scheduled_end_at AS session_scheduled_end_at, s.is_unlimited "
         "AS session_is_unlimited, s.counterparty_id AS session_counterparty_id, s.note AS session_note FROM "
         "billiard_tables t LEFT JOIN billiard_sessions s ON s.table_id = t.id AND s.ended_at IS NULL WHERE "
         "t.business_id = ? AND t.is_active = 1 ORDER BY t.sort_order, t.name",
         {kBusiness}},
        {"SELECT COALESCE(SUM(amount),0) AS total FROM billiard_sessions WHERE business_id=? AND ended_at IS NOT "
         "NULL AND ended_at >= ? AND ended_at <= ?",
         {kBusiness, dayStart, dayEnd}},
        {"SELECT r.*, t.name AS table_name FROM billiard_reservations r LEFT JOIN billiard_tables t ON t.id = "
         "r.table_id WHERE r.business_id=? AND r.reserved_until > ? AND r.status != 'cancelled' ORDER BY "
         "r.reserved_from",
         {kBusiness, nowIso}},
    };
  if (name == "daily_revenue_90d")
    return {
        {"SELECT date(started_at) AS date, COUNT(*) AS sessions, COALESCE(SUM(amount),0) AS revenue FROM "
         "billiard_sessions WHERE business_id=? AND ended_at IS NOT NULL AND date(started_at) >= ? GROUP BY "
         "date(started_at) ORDER BY date ASC",
         {kBusiness, first}}};
  if (name == "table_revenue_90d")
    return {
        {"SELECT t.name AS table_name, COUNT(s.id) AS sessions, COALESCE(SUM(s.amount),0) AS revenue, "
         "COALESCE(AVG(s.duration_minutes),0) AS avg_minutes FROM billiard_sessions s JOIN billiard_tables t ON "
         "t.id = s.table_id WHERE s.business_id=? AND s.ended_at IS NOT NULL AND date(s.started_at) >= ? GROUP "
         "BY s.table_id, t.name ORDER BY revenue DESC",
         {kBusiness, first}}};
  return {
      {"SELECT s.*, t.name AS table_name FROM billiard_sessions s LEFT JOIN billiard_tables t ON t.id = "
       "s.table_id WHERE s.business_id=? AND s.ended_at IS NOT NULL ORDER BY s.started_at DESC LIMIT ?",
       {kBusiness, 100}}};
}

void printPlans(const std::string& name, const std::vector<Statement>& statements) {
  for (const auto& s : statements) {
    std::printf("[plan] %s: %.90s...\n", name.c_str(), s.sql.c_str());
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(world->direct, ("EXPLAIN QUERY PLAN " + s.sql).c_str(), -1, &st, nullptr), world->direct,
          "explain");
    bindAll(st, s.values);
    while (sqlite3_step(st) == SQLITE_ROW)
      std::printf("[plan]     %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    sqlite3_finalize(st);
  }
}

// Keeps each run's times per iteration for the closing ratio tables: the
// least of the repetitions, so the figures stay comparable on a busy machine
// (repetitions are interleaved, so a busy spell hits every way alike).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      keepLeast(cpu, run.run_name.function_name, run.GetAdjustedCPUTime());
      keepLeast(wall, run.run_name.function_name, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpu, wall;

 private:
  static void keepLeast(std::map<std::string, double>& m, const std::string& name, double t) {
    auto [it, fresh] = m.emplace(name, t);
    if (!fresh) it->second = std::min(it->second, t);
  }
};

// The closing table: each read's figure for each way and the ratios. "direct"
// is a bare client (prepares every time, SQLite's default connection);
// "kept" steps the same kept statements on a connection set up as the
// service's, the least the service could do.
void printRatios(const char* title, const std::vector<std::pair<std::string, Read>>& reads,
                 std::map<std::string, double>& figures, double scale) {
  std::printf("\n%s\n", title);
  std::printf("%-18s %9s %9s %9s %9s %9s %8s %8s %8s %8s %8s\n", "read", "domain", "service", "kept", "direct",
              "written", "domain/", "service/", "domain/", "service/", "domain/");
  std::printf("%-18s %9s %9s %9s %9s %9s %8s %8s %8s %8s %8s\n", "", "", "only", "same", "same", "direct", "direct",
              "direct", "kept", "kept", "written");
  for (const auto& [name, read] : reads) {
    const double d = figures[name + "/domain"], v = figures[name + "/service_same_sql"];
    const double k = figures[name + "/kept_same_sql"], s = figures[name + "/direct_same_sql"];
    const double w = figures[name + "/direct_written_sql"];
    if (d == 0 || v == 0 || k == 0 || s == 0 || w == 0) continue;
    std::printf("%-18s %9.1f %9.1f %9.1f %9.1f %9.1f %7.3fx %7.3fx %7.3fx %7.3fx %7.3fx\n", name.c_str(), d * scale,
                v * scale, k * scale, s * scale, w * scale, d / s, v / s, d / k, v / k, d / w);
  }
}

// Alternating pairs: each read through the domain, then its statements as a
// bare client runs them (the order swapped every pair), each timed on the
// wall clock. The median of the pairs' ratios is left alone by a busy spell
// that stretches a few runs, which the least of a few long repetitions is
// not on a loaded machine.
void printPairedRatios(const std::vector<std::pair<std::string, Read>>& reads,
                       const std::map<std::string, Read>& byName) {
  using Clock = std::chrono::steady_clock;
  auto timed = [](const Read& run) {
    const auto t0 = Clock::now();
    run();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("\nAlternating pairs, wall clock: medians (us) and the median of the pairs' ratios\n");
  std::printf("%-18s %6s %9s %9s %9s %9s\n", "read", "pairs", "domain", "direct", "domain/", "domain/");
  std::printf("%-18s %6s %9s %9s %9s %9s\n", "", "", "", "same", "direct", "kept");
  for (const auto& [name, read] : reads) {
    const Read& domain = byName.at(name + "/domain");
    const Read& direct = byName.at(name + "/direct_same_sql");
    const Read& kept = byName.at(name + "/kept_same_sql");
    const double once = timed(domain) + timed(direct) + timed(kept);
    const int pairs = std::clamp(static_cast<int>(3e6 / std::max(once, 1.0)), 21, 1001);
    std::vector<double> d, s, byDirect, byKept;
    for (int i = 0; i < pairs; ++i) {
      double a, b, c;
      if (i % 2 == 0) {
        a = timed(domain), b = timed(direct), c = timed(kept);
      } else {
        c = timed(kept), b = timed(direct), a = timed(domain);
      }
      d.push_back(a);
      s.push_back(b);
      byDirect.push_back(a / b);
      byKept.push_back(a / c);
    }
    std::printf("%-18s %6d %9.1f %9.1f %8.3fx %8.3fx\n", name.c_str(), pairs, median(d), median(s), median(byDirect),
                median(byKept));
  }
}

// --- instruction counts under callgrind

bool underCallgrind() {
#if KIVORA_HAS_CALLGRIND
  return RUNNING_ON_VALGRIND;
#else
  return false;
#endif
}

// The instructions callgrind counted in its latest dump, read back from the
// dump's file (callgrind.out.<pid>.<part> in the working directory, its
// default name). -1 when the file is not there.
int64_t lastDumpInstructions(int part) {
  const std::string path = "callgrind.out." + std::to_string(::getpid()) + "." + std::to_string(part);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[512];
  int64_t total = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "summary:", 8) == 0) total = std::strtoll(line + 8, nullptr, 10);
  std::fclose(f);
  return total;
}

// Each way of running each read, counted alone: one run to warm the page
// cache and the kept statements, then kCountedRuns counted runs.
// Only the ways whose name matches `filter` (--benchmark_filter) are counted.
void countInstructions(const std::vector<std::pair<std::string, Read>>& reads,
                       const std::vector<std::pair<std::string, Read>>& ways, const std::string& filter) {
#if KIVORA_HAS_CALLGRIND
  constexpr int kCountedRuns = 3;
  const std::regex only(filter.empty() ? std::string(".") : filter);
  std::map<std::string, double> perRun;
  // A first dump for everything before the counting (the world, the plans):
  // callgrind's first dump also carries costs left over from the start.
  CALLGRIND_DUMP_STATS_AT("setup");
  int part = 1;
  for (const auto& [name, run] : ways) {
    if (!std::regex_search(name, only)) continue;
    run();
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kCountedRuns; ++i) run();
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    const int64_t n = lastDumpInstructions(++part);
    if (n < 0) {
      std::printf("no callgrind dump found for %s: run with callgrind's default output file name\n", name.c_str());
      return;
    }
    perRun[name] = static_cast<double>(n) / kCountedRuns;
    std::printf("[count] %-40s %14.0f instructions per run\n", name.c_str(), perRun[name]);
  }
  printRatios("Instructions per read (thousands); ratios of the counts", reads, perRun, 1e-3);
#else
  (void)reads;
  (void)ways;
  (void)filter;
  std::printf("built without valgrind/callgrind.h: no instruction counts\n");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise: seven interleaved repetitions of each measurement.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7", interleave = "--benchmark_enable_random_interleaving=true";
  bool hasReps = false;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    hasReps = hasReps || arg.rfind("--benchmark_repetitions", 0) == 0;
    if (arg.rfind("--benchmark_filter=", 0) == 0) filter = arg.substr(19);
  }
  if (!hasReps) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("building %d tables, %d reservations, %d ended sessions...\n", kTables, kReservations, kSessions);
  buildWorld();

  const std::vector<std::pair<std::string, Read>> reads = {
      {"floor_refresh", floorRefresh},
      {"daily_revenue_90d", daily90},
      {"table_revenue_90d", tables90},
      {"history_100", history100},
  };
  std::vector<std::pair<std::string, Read>> ways;  // "<read>/<way>", one run of it
  for (const auto& [name, read] : reads) {
    auto same = kept(recordOf(read));
    auto written = writtenOf(name);
    printPlans(name, same);
    ways.emplace_back(name + "/domain", read);
    ways.emplace_back(name + "/direct_same_sql", [same] {
      for (const auto& s : same) benchmark::DoNotOptimize(runDirect(world->direct, s));
    });
    ways.emplace_back(name + "/kept_same_sql", [same] {
      for (const auto& s : same) benchmark::DoNotOptimize(runKept(s));
    });
    // The same statements through the SQL service alone, without the domain's records.
    ways.emplace_back(name + "/service_same_sql", [same] {
      for (const auto& s : same) benchmark::DoNotOptimize(world->database->select(s.sql, s.values));
    });
    ways.emplace_back(name + "/direct_written_sql", [written] {
      for (const auto& s : written) benchmark::DoNotOptimize(runDirect(world->direct, s));
    });
  }
  if (underCallgrind()) {
    countInstructions(reads, ways, filter);
    benchmark::Shutdown();
    delete world;
    return 0;
  }
  for (const auto& [name, run] : ways)
    benchmark::RegisterBenchmark(name.c_str(), [run = run](benchmark::State& st) {
      for (auto _ : st) run();
    })->Unit(benchmark::kMicrosecond);

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios("Wall-clock time per read (us), least of the repetitions; ratios of the times", reads, reporter.wall, 1);
  printRatios("CPU time per read (us), least of the repetitions; ratios of the times", reads, reporter.cpu, 1);
  printPairedRatios(reads, std::map<std::string, Read>(ways.begin(), ways.end()));
  benchmark::Shutdown();
  delete world;
  return 0;
}
