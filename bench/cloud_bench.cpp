// A device that was offline comes back with a 10,000-operation backlog: it
// pushes it to kivora-cloud in pages of 1,000, and another device of the hall
// pulls it in pages of 500. Measured against the running service (release
// build, real HTTP on loopback, SQLite with synchronous=FULL), in operations
// per second, beside SQLite's bulk insert of the same rows in one
// transaction on the same kind of file, in the same run. Wall-clock time:
// the service's work happens in another process.
//
// Then four devices of one hall pushing at once (50 operations a push),
// spread over the instances: SQLite with one instance, PostgreSQL with one and
// with two on the same database. The PostgreSQL runs need KIVORA_TEST_PG
// (eval "$(bash scripts/pg_cluster.sh start)"); without it they are skipped.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/sync_transport.h"
#include "server/testing/cloud_client.h"
#include "server/testing/cloud_process.h"
#include "server/testing/pg_database.h"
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

// In pages of the most one push may carry, oldest first, as the device sends it.
void pushBacklog(const CloudClient& api, const Json& hall, const Json& ops) {
  constexpr size_t kPage = kivora::kMaxPushOperations;
  for (size_t from = 0; from < ops.size(); from += kPage) {
    Json page(ops.begin() + static_cast<std::ptrdiff_t>(from),
              ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), from + kPage)));
    auto r = api.post("/sync/push", Json{{"deviceId", "device-a"}, {"operations", page}}, hall["accessToken"]);
    if (r.status != 200 || r.json()["serverVersion"] != std::to_string(std::min(ops.size(), from + kPage)))
      throw std::runtime_error("push failed: " + std::to_string(r.status));
  }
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

// Instances of the service on one storage, made once per configuration.
struct Instances {
  peers::TempDir dir;
  std::unique_ptr<cloud::testing::PgDatabase> database;
  std::vector<std::unique_ptr<CloudProcess>> processes;
  int halls = 0;

  // nullptr when PostgreSQL is asked for and no test server is named.
  static Instances* get(bool postgres, int count) {
    static std::map<std::pair<bool, int>, std::unique_ptr<Instances>> made;
    auto& slot = made[{postgres, count}];
    if (!slot) {
      auto s = std::make_unique<Instances>();
      std::vector<std::string> args;
      if (postgres) {
        s->database = cloud::testing::PgDatabase::create();
        if (!s->database) return nullptr;
        args = {"--database", s->database->uri()};
      }
      // One data folder: the instances share the signing key, as they must.
      for (int i = 0; i < count; ++i) s->processes.push_back(std::make_unique<CloudProcess>(s->dir.file("data"), args));
      slot = std::move(s);
    }
    return slot.get();
  }
  Json newHall() {
    Json hall = CloudClient(processes[0]->port()).registerHall("hall" + std::to_string(++halls) + "@bench.test");
    if (!hall.contains("accessToken")) throw std::runtime_error("registration failed: " + hall.dump());
    return hall;
  }
};

constexpr int kDevices = 4;
constexpr int kPushesPerDevice = 20;
constexpr int kOpsPerPush = 50;

// Four devices push at once, each alternating between the instances.
void BM_ConcurrentPush(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  const int count = static_cast<int>(state.range(1));
  Instances* instances = Instances::get(postgres, count);
  if (!instances) return state.SkipWithError("KIVORA_TEST_PG is not set: eval \"$(bash scripts/pg_cluster.sh start)\"");
  for (auto _ : state) {
    state.PauseTiming();
    Json hall = instances->newHall();
    const std::string business = hall["business"]["id"];
    std::vector<std::vector<Json>> pushes(kDevices);
    for (int d = 0; d < kDevices; ++d) {
      for (int p = 0; p < kPushesPerDevice; ++p) {
        Json ops = Json::array();
        for (int i = 0; i < kOpsPerPush; ++i) {
          const int n = (d * kPushesPerDevice + p) * kOpsPerPush + i;
          Json row = tableRow(business, n);
          ops.push_back(Json{{"entity", "billiard_tables"},
                             {"entityId", row["id"]},
                             {"operation", "upsert"},
                             {"payload", row},
                             {"clientTs", "2026-12-13T10:00:00.000Z"},
                             {"opId", "c-" + std::to_string(n)}});
        }
        pushes[d].push_back(Json{{"deviceId", "device-" + std::to_string(d)}, {"operations", std::move(ops)}});
      }
    }
    state.ResumeTiming();
    std::atomic<int> failed{0};
    std::vector<std::thread> devices;
    for (int d = 0; d < kDevices; ++d) {
      devices.emplace_back([&, d] {
        for (int p = 0; p < kPushesPerDevice; ++p) {
          const auto& process = instances->processes[static_cast<size_t>((d + p) % count)];
          if (CloudClient(process->port()).post("/sync/push", pushes[d][p], hall["accessToken"]).status != 200)
            ++failed;
        }
      });
    }
    for (auto& t : devices) t.join();
    if (failed) throw std::runtime_error(std::to_string(failed.load()) + " pushes failed");
  }
  state.counters["ops_per_s"] =
      benchmark::Counter(kDevices * kPushesPerDevice * kOpsPerPush * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SqliteBulkInsert)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CloudPush)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CloudPull)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CloudPushThenPull)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
// Arguments: storage (0 SQLite, 1 PostgreSQL), instances.
BENCHMARK(BM_ConcurrentPush)
    ->ArgNames({"postgres", "instances"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
