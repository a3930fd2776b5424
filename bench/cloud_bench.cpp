// A device that was offline comes back with a 10,000-operation backlog: it
// pushes it to kivora-cloud in one request, and another device of the hall
// pulls it in pages of 500. Measured against the running service (release
// build, real HTTP on loopback, SQLite with synchronous=FULL), in operations
// per second, beside SQLite's bulk insert of the same rows in one
// transaction on the same kind of file, in the same run. Wall-clock time:
// the service's work happens in another process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/testing/cloud_client.h"
#include "server/testing/cloud_process.h"
#include "tests/peers/temp_dir.h"

namespace {

using namespace kivora;
using cloud::testing::CloudClient;
using cloud::testing::CloudProcess;

constexpr int kBacklog = 10'000;

// A billiard_tables row as the application pushes it.
Json tableRow(const std::string& business, int i) {
  const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  return Json{{"id", id},
              {"business_id", business},
              {"name", "Table " + std::to_string(i)},
              {"type", "pool"},
              {"status", "idle"},
              {"light_is_on", 0},
              {"sort_order", i},
              {"is_active", 1},
              {"created_at", "2026-12-13T10:00:00.000Z"},
              {"updated_at", "2026-12-13T10:00:00.000Z"}};
}

Json backlog(const std::string& business, const std::string& salt) {
  Json ops = Json::array();
  for (int i = 0; i < kBacklog; ++i) {
    Json row = tableRow(business, i);
    ops.push_back(Json{{"entity", "billiard_tables"},
                       {"entityId", row["id"]},
                       {"operation", "upsert"},
                       {"payload", row},
                       {"clientTs", "2026-12-13T10:00:00.000Z"},
                       {"opId", salt + "-" + std::to_string(i)}});
  }
  return ops;
}

// One service for the whole run; each iteration registers a fresh hall so
// every push starts from an empty log.
struct Service {
  peers::TempDir dir;
  CloudProcess process{dir.file("data")};
  int halls = 0;
  static Service& get() {
    static Service s;
    return s;
  }
  Json newHall() {
    Json hall = CloudClient(process.port()).registerHall("hall" + std::to_string(++halls) + "@bench.test");
    if (!hall.contains("accessToken")) throw std::runtime_error("registration failed: " + hall.dump());
    return hall;
  }
};

void pushBacklog(const CloudClient& api, const Json& hall, const Json& ops) {
  auto r = api.post("/sync/push", Json{{"deviceId", "device-a"}, {"operations", ops}}, hall["accessToken"]);
  if (r.status != 200 || r.json()["serverVersion"] != std::to_string(kBacklog))
    throw std::runtime_error("push failed: " + std::to_string(r.status));
}

size_t pullAll(const CloudClient& api, const std::string& token) {
  size_t total = 0;
  std::string cursor = "0";
  while (true) {
    Json page = api.get("/sync/pull?since_version=" + cursor, token).json();
    total += page["operations"].size();
    cursor = page["currentVersion"].get<std::string>();
    if (page["operations"].size() < 500) break;
  }
  if (total != kBacklog) throw std::runtime_error("pull returned " + std::to_string(total));
  return total;
}

void BM_CloudPush(benchmark::State& state) {
  Service& s = Service::get();
  CloudClient api(s.process.port());
  for (auto _ : state) {
    state.PauseTiming();
    Json hall = s.newHall();
    Json ops = backlog(hall["business"]["id"], "push");
    state.ResumeTiming();
    pushBacklog(api, hall, ops);
  }
  state.counters["ops_per_s"] = benchmark::Counter(kBacklog * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CloudPull(benchmark::State& state) {
  Service& s = Service::get();
  CloudClient api(s.process.port());
  for (auto _ : state) {
    state.PauseTiming();
    Json hall = s.newHall();
    pushBacklog(api, hall, backlog(hall["business"]["id"], "pull"));
    // The second device signs in to the same hall.
    Json deviceB =
        api.post("/auth/login", Json{{"email", hall["user"]["email"]}, {"password", "correct horse"}}).json();
    state.ResumeTiming();
    benchmark::DoNotOptimize(pullAll(api, deviceB["accessToken"]));
  }
  state.counters["ops_per_s"] = benchmark::Counter(kBacklog * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_CloudPushThenPull(benchmark::State& state) {
  Service& s = Service::get();
  CloudClient api(s.process.port());
  for (auto _ : state) {
    state.PauseTiming();
    Json hall = s.newHall();
    Json ops = backlog(hall["business"]["id"], "both");
    Json deviceB =
        api.post("/auth/login", Json{{"email", hall["user"]["email"]}, {"password", "correct horse"}}).json();
    state.ResumeTiming();
    pushBacklog(api, hall, ops);
    benchmark::DoNotOptimize(pullAll(api, deviceB["accessToken"]));
  }
  state.counters["ops_per_s"] = benchmark::Counter(kBacklog * state.iterations(), benchmark::Counter::kIsRate);
}

// The floor under all of the above: the same 10,000 rows inserted into a
// SQLite file in one transaction (WAL, synchronous=FULL, prepared statement).
void BM_SqliteBulkInsert(benchmark::State& state) {
  peers::TempDir dir;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = dir.file("bulk" + std::to_string(++round) + ".db");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE billiard_tables (id TEXT PRIMARY KEY, business_id TEXT NOT NULL, name TEXT NOT NULL,"
                 " type TEXT, status TEXT, light_is_on INTEGER, sort_order INTEGER, is_active INTEGER,"
                 " created_at TEXT, updated_at TEXT)",
                 nullptr, nullptr, nullptr);
    std::vector<Json> rows;
    rows.reserve(kBacklog);
    for (int i = 0; i < kBacklog; ++i) rows.push_back(tableRow("bench-business", i));
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO billiard_tables VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &stmt, nullptr);
    for (const Json& row : rows) {
      int col = 1;
      for (const auto& [key, value] : row.items()) {
        if (value.is_string()) {
          const auto& text = value.get_ref<const std::string&>();
          sqlite3_bind_text(stmt, col, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_int64(stmt, col, value.get<int64_t>());
        }
        ++col;
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.counters["ops_per_s"] = benchmark::Counter(kBacklog * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SqliteBulkInsert)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CloudPush)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CloudPull)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CloudPushThenPull)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
