// The offline backlog: handing one more change over to the sync queue while
// 0, 1,000 or 10,000 changes already wait for the service. Natively the queue
// lives in the file key-value store (each record written to a temporary file,
// flushed to disk, renamed over the old one); the same hand-over is measured
// on the in-memory store as well, which leaves only the processor's share,
// and, as the baseline, with the whole queue written again every time.
// Prints the time per hand-over and its ratio to the empty queue's; the
// target is at most 2x at 10,000 queued.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/account/auth_store.h"
#include "core/cloud/sync_store.h"
#include "core/platform/testing/fakes.h"
#include "core/util/time.h"
#include "native/native_platform.h"

namespace {

using namespace kivora;
namespace fs = std::filesystem;

constexpr int kIterations = 200;
constexpr int kRepetitions = 5;

// A table row as the floor hands it over.
Json tableRow(int i) {
  return Json{{"id", "table-" + std::to_string(i)},
              {"business_id", "bench-business"},
              {"name", "Table " + std::to_string(i)},
              {"type", "standard"},
              {"status", i % 2 ? "playing" : "idle"},
              {"light_is_on", i % 2},
              {"light_driver", "modbus_tcp"},
              {"light_config", R"({"host":"192.168.1.20","port":"502","coil":"7"})"},
              {"sort_order", i % 10},
              {"is_active", 1},
              {"created_at", "2025-01-01T00:00:00.000Z"},
              {"updated_at", "2025-12-31T12:00:00.000Z"}};
}

// The main record as a build before the journal left it: `queued` changes.
std::string recordWith(int queued) {
  Json ops = Json::array();
  for (int i = 0; i < queued; ++i)
    ops.push_back(Json{{"entity", "billiard_tables"},
                       {"entityId", "table-" + std::to_string(i)},
                       {"operation", "upsert"},
                       {"payload", tableRow(i)},
                       {"clientTs", "2025-12-31T12:00:00.000Z"},
                       {"opId", "op-" + std::to_string(i)}});
  return Json{
      {"state", {{"lastSyncVersion", "0"}, {"lastSyncAt", nullptr}, {"_pendingOps", ops}, {"pendingCount", queued}}},
      {"version", 0}}
      .dump();
}

// `rewrite`: after each hand-over the whole queue is written to the main
// record again, as every hand-over did before the journal (the baseline).
template <class MakeStore>
void handOver(benchmark::State& state, MakeStore makeStore, bool rewrite = false) {
  const int queued = static_cast<int>(state.range(0));
  testing::FakeClock clock;
  testing::SeededRandom random;
  testing::CaptureLog log;
  auto kv = makeStore();
  if (!kv->set(kSyncStorageKey, recordWith(queued))) state.SkipWithError("cannot write the record");
  AuthStore auth(*kv, random, log);
  auth.setAuth(std::string("access"), std::string("refresh"), Json::object(), Json{{"id", "bench-business"}},
               std::string("owner"));
  SyncStore store(*kv, auth, clock, random, log);
  // The first hand-over after a start from such a record folds it once.
  store.queueUpsert("billiard_tables", "warm-up", tableRow(0));
  int i = 0;
  for (auto _ : state) {
    store.queueUpsert("billiard_tables", "table-" + std::to_string(i), tableRow(i));
    ++i;
    if (rewrite && !kv->set(kSyncStorageKey, store.persistedText())) state.SkipWithError("a write failed");
  }
  if (store.pendingCount() != static_cast<size_t>(queued + 1 + i)) state.SkipWithError("a change went missing");
  if (log.contains("could not")) state.SkipWithError("a write failed");
}

struct FileStore {
  fs::path dir = fs::temp_directory_path() / ("kivora-sync-backlog-bench-" + std::to_string(::getpid()));
  native::FileKeyValueStore kv{dir.string()};
  FileStore() { fs::remove_all(dir); }
  ~FileStore() { fs::remove_all(dir); }
};

void BM_HandOver_File(benchmark::State& state) {
  auto files = std::make_shared<FileStore>();
  handOver(state, [&] { return std::shared_ptr<KeyValueStore>(files, &files->kv); });
}

void BM_HandOver_Memory(benchmark::State& state) {
  handOver(state, [] { return std::make_shared<testing::MemoryKeyValueStore>(); });
}

void BM_WholeRewrite_File(benchmark::State& state) {
  auto files = std::make_shared<FileStore>();
  handOver(
      state, [&] { return std::shared_ptr<KeyValueStore>(files, &files->kv); }, true);
}

BENCHMARK(BM_HandOver_File)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_WholeRewrite_File)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kIterations / 4)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_HandOver_Memory)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(kIterations)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Keeps each benchmark's median time per hand-over.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
        medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  benchmark::Initialize(&argc, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOne hand-over, median time, against the empty queue's (target at 10000: at most 2x):\n");
  for (const char* store : {"BM_HandOver_File", "BM_HandOver_Memory", "BM_WholeRewrite_File"}) {
    auto empty = reporter.medians.find(std::string(store) + "/0");
    if (empty == reporter.medians.end()) continue;
    for (const char* queued : {"0", "1000", "10000"}) {
      auto it = reporter.medians.find(std::string(store) + "/" + queued);
      if (it == reporter.medians.end()) continue;
      std::printf("  %-20s %6s queued: %9.1f us  %.2fx\n", store + 3, queued, it->second, it->second / empty->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
