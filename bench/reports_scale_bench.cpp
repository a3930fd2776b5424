// The reports at two sizes of history: 10,000 and 1,000,000 ended sessions
// in real SQLite files behind the host's SQL service, played at the same pace
// (50 a day on 12 tables), so the last 180 days hold the same plays in both
// and only the years before differ. Each read of the History and Analytics
// tabs is timed on both (the median of many runs) and the ratio printed:
// a read that searches its index costs the same however many years lie
// behind it. The databases live under the temporary directory and are
// removed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/reports.h"
#include "core/platform/testing/fakes.h"
#include "core/store/store.h"
#include "core/util/time.h"
#include "native/sql_service.h"

namespace {

using namespace kivora;
namespace fs = std::filesystem;

constexpr const char* kBusiness = "bench-business";
constexpr int kTables = 12;
constexpr int kPerDay = 50;
// Handed to the FakeClock next to its fixed instant; 300 minutes is five hours, so the hall's
// local day starts five hours before the UTC one.
constexpr int kOffsetMinutes = 300;  // a hall east of UTC

// Wraps prepare, exec and step alike, so SQLITE_DONE and SQLITE_ROW count as success next to
// SQLITE_OK; any other code prints the connection's message and ends the process, so a half-built
// hall is never timed.
void check(int rc, sqlite3* h, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(h));
    std::exit(1);
  }
}

// One hall of `sessions` ended sessions: the constructor leaves a migrated, filled database behind
// `database`, and the destructor deletes it from disk; the clock, random source and log are the
// ones every read's context refers to.
struct Hall {
  int sessions;
  fs::path dir;
  std::unique_ptr<native::SqlService> service;
  std::unique_ptr<native::SqlServiceDatabase> database;
  // A fixed instant, so "now", the 90-day windows and the October filter fall the same way on
  // every run and in both halls.
  testing::FakeClock clock{*millisFromIso("2026-12-14T20:00:00.000Z"), kOffsetMinutes};
  testing::SeededRandom random{42};
  testing::CaptureLog log;

  // The directory name carries the process id and the size, so the two halls and concurrent runs
  // never share a file; remove_all first clears anything left under the same name.
  explicit Hall(int n)
      : sessions(n),
        dir(fs::temp_directory_path() / ("kivora-reports-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n))) {
    fs::remove_all(dir);
    service = std::make_unique<native::SqlService>(dir.string());
    auto name = service->load(native::kConnectionName);
    if (!name) {
      std::fprintf(stderr, "load: %s\n", name.error().c_str());
      std::exit(1);
    }
    // `database` serves the timed reads, while the Store gets a factory making its own connections
    // on the same loaded name; the migrations create the schema that fill then writes into
    // directly.
    database = std::make_unique<native::SqlServiceDatabase>(*service, *name);
    Store store(
        [&]() -> Result<std::unique_ptr<Database>> {
          return std::unique_ptr<Database>(std::make_unique<native::SqlServiceDatabase>(*service, *name));
        },
        log);
    if (auto m = store.runMigrations(); !m) {
      std::fprintf(stderr, "migrations: %s\n", m.error().c_str());
      std::exit(1);
    }
    fill();
  }
  // The database refers to the service, so it is closed first; the files are removed only after
  // both are gone.
  ~Hall() {
    database.reset();
    service.reset();
    fs::remove_all(dir);
  }

  // Built anew per call from references to the hall's members, so it must not outlive the hall.
  domain::DomainContext ctx() { return domain::DomainContext{*database, clock, random, log}; }

  // Every row in one transaction through one prepared statement, newest
  // first, kPerDay a day back from three hours ago.
  void fill() {
    sqlite3* h = nullptr;
    const std::string path = dir / "kivora.db";
    // Raw sqlite3 on the file the service loaded; SQLITE_OPEN_READWRITE without CREATE fails
    // unless the migrations already made the file.
    check(sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), h, "open");
    check(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), h, "begin");
    const std::string created = "2025-01-01T00:00:00.000Z";
    const char* types[] = {"pool", "snooker", "russian", "standard"};
    for (int i = 0; i < kTables; ++i) {
      const std::string sql = "INSERT INTO billiard_tables (id, business_id, name, type, created_at, updated_at) "
                              "VALUES ('table-" + std::to_string(i) + "', '" + kBusiness + "', 'Table " +
                              std::to_string(i + 1) + "', '" + types[i % 4] + "', '" + created + "', '" + created + "')";
      check(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), h, "table");
    }
    // Only tariff-0 to tariff-2 exist; sessions name tariff-(i % 4), and the i % 4 == 3 case binds
    // NULL instead, so every tariff id used is one of these three.
    for (int i = 0; i < 3; ++i) {
      const std::string sql = "INSERT INTO billiard_tariffs (id, business_id, name, created_at, updated_at) VALUES "
                              "('tariff-" + std::to_string(i) + "', '" + kBusiness + "', 'Tariff " +
                              std::to_string(i + 1) + "', '" + created + "', '" + created + "')";
      check(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), h, "tariff");
    }
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(h,
                             "INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, "
                             "ended_at, duration_minutes, rate_per_hour, amount, payment_method, is_unlimited, "
                             "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, 0, ?, ?)",
                             -1, &st, nullptr),
          h, "prepare");
    // Session i starts i·step before `last`, so the small hall's rows are exactly the large hall's
    // first 10,000; at kPerDay a day those cover 200 days, enough for the last 180 in both.
    const int64_t last = clock.nowMillis() - 3 * 3'600'000;
    const int64_t step = kMillisPerDay / kPerDay;
    const char* methods[] = {"cash", "card", "account"};
    for (int i = 0; i < sessions; ++i) {
      const int64_t start = last - step * i;
      // Lengths run from 30 to 179 minutes: i = 1 gives 67, i = 5 gives 30 + 185 % 150 = 65.
      const int minutes = 30 + (i * 37) % 150;
      const std::string id = "session-" + std::to_string(i), table = "table-" + std::to_string(i % kTables);
      const std::string tariff = "tariff-" + std::to_string(i % 4);
      const std::string from = isoFromMillis(start), to = isoFromMillis(start + minutes * kMillisPerMinute);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, kBusiness, -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, table.c_str(), -1, SQLITE_TRANSIENT);
      if (i % 4 == 3)
        sqlite3_bind_null(st, 4);  // unlimited play without a tariff
      else
        sqlite3_bind_text(st, 4, tariff.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, from.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 6, to.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 7, minutes);
      // Amounts run from 500 to 2450 in steps of 50, repeating every 40 sessions.
      sqlite3_bind_double(st, 8, 500.0 + (i % 40) * 50);
      // Methods cycle, so the cash filter keeps the sessions with i % 3 == 0.
      sqlite3_bind_text(st, 9, methods[i % 3], -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 10, from.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 11, to.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(st), h, "insert");
      // The statement is kept for the next row; every parameter is bound again each time, column 4
      // included, so nothing carries over.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // ANALYZE runs once the tables hold their full size, collecting the statistics SQLite's
    // planner uses to choose indexes.
    check(sqlite3_exec(h, "COMMIT; ANALYZE", nullptr, nullptr, nullptr), h, "commit");
    sqlite3_close_v2(h);
  }
};

// A month of the last quarter, paid in cash: the filter the History tab's
// count line sums.
domain::HistoryFilter monthFilter() {
  // October 2026 lies within the 180 days before the clock's mid-December instant, so both halls
  // hold the same matching rows.
  domain::HistoryFilter f;
  f.paymentMethod = "cash";
  f.fromDate = "2026-10-01";
  f.toDate = "2026-10-31";
  return f;
}

// A named timed read; expectFlat decides whether a ratio above 1.2 fails the run in main.
struct Read {
  const char* name;
  std::function<void(Hall&)> run;
  bool expectFlat = true;  // the whole filter over every year grows with them
};

std::vector<Read> reads() {
  // Aborts instead of returning, so a failed or empty read stops the benchmark rather than being
  // timed as a fast one.
  auto must = [](bool ok) {
    if (!ok) std::abort();
  };
  return {
      {"history first page",
       [must](Hall& h) {
         // No filter and no cursor; both halls hold more than kHistoryLimit sessions, so the page
         // must come back full.
         auto p = domain::historyPage(h.ctx(), kBusiness, {}, std::nullopt, domain::kHistoryLimit);
         must(p.ok() && p->size() == domain::kHistoryLimit);
       }},
      {"history filter count and sum (a month, cash)",
       [must](Hall& h) {
         auto s = domain::historySummary(h.ctx(), kBusiness, monthFilter());
         must(s.ok() && s->count > 0);
         // Keeps the sum from being dropped as unused.
         benchmark::DoNotOptimize(s->total);
       }},
      {"daily revenue, 90 days",
       [must](Hall& h) {
         auto d = domain::dailyRevenue(h.ctx(), kBusiness, 90);
         must(d.ok() && !d->empty());
       }},
      {"revenue by table, 90 days",
       [must](Hall& h) {
         auto t = domain::tableRevenue(h.ctx(), kBusiness, 90);
         must(t.ok() && !t->empty());
       }},
      {"analytics report, 90 days and the 90 before",
       [must](Hall& h) {
         auto r = domain::readAnalyticsReport(h.ctx(), kBusiness, 90);
         // The previous 90 days reach 180 days back, still inside the 200 days the small hall
         // covers, so both windows must hold sessions.
         must(r.ok() && r->current.sessions > 0 && r->previous.sessions > 0);
       }},
      {"history count and sum, no filter (every year)",
       [must](Hall& h) {
         auto s = domain::historySummary(h.ctx(), kBusiness, {});
         // The count must equal every row inserted, so this read covers the whole history.
         must(s.ok() && s->count == h.sessions);
       }},
  };
}

// The median of `runs` timings, in microseconds.
double medianMicros(Hall& h, const Read& read, int runs) {
  // Needs runs > 0. nth_element puts the value at runs / 2 in its sorted place without a full
  // sort; for 15 runs that is index 7, the eighth smallest.
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto a = std::chrono::steady_clock::now();
    read.run(h);
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[runs / 2];
}

// Built in main before any benchmark is registered and deleted after the summary; the registered
// lambdas hold these pointers.
Hall* small = nullptr;
Hall* large = nullptr;

}  // namespace

int main(int argc, char** argv) {
  const auto built = std::chrono::steady_clock::now();
  // Both are built before any timing, so the fill cost appears only in the printed build time.
  small = new Hall(10'000);
  large = new Hall(1'000'000);
  std::printf("built both halls in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - built).count());

  // `all` lives until main returns, so the references the registered lambdas keep to its elements
  // stay valid while the benchmarks run.
  const auto all = reads();
  for (const Read& read : all) {
    for (Hall* h : {small, large}) {
      benchmark::RegisterBenchmark((std::string(read.name) + "/" + std::to_string(h->sessions)).c_str(),
                                   [&read, h](benchmark::State& state) {
                                     for (auto _ : state) read.run(*h);
                                   });
    }
  }
  // Parses the library's own command-line flags, such as a filter on the registered names.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // Both sizes interleaved, so a busy moment of the machine hits both alike.
  std::printf("\n%-48s %12s %12s %7s\n", "read", "10,000 (us)", "1,000,000", "ratio");
  bool flat = true;
  for (const Read& read : all) {
    std::vector<double> a, b;
    // Five rounds, each a 15-run median of small and then large; after sorting, index 2 is the
    // median of the five medians for each size.
    for (int round = 0; round < 5; ++round) {
      a.push_back(medianMicros(*small, read, 15));
      b.push_back(medianMicros(*large, read, 15));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // Example: 100 µs small and 118 µs large give 1.18x and pass; 125 µs large gives 1.25x and is
    // printed ABOVE 1.2x.
    const double ratio = b[2] / a[2];
    std::printf("%-48s %12.1f %12.1f %6.2fx%s\n", read.name, a[2], b[2], ratio,
                read.expectFlat ? (ratio <= 1.2 ? "" : "  ABOVE 1.2x") : "  (grows with the years)");
    if (read.expectFlat && ratio > 1.2) flat = false;
  }
  delete small;
  delete large;
  benchmark::Shutdown();
  // Exits nonzero when any read expected to stay flat grew past 1.2x.
  return flat ? 0 : 1;
}
