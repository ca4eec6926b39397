// Database core benchmarks: open time (with the row recount) of a database holding many
// rows, sync time after a batch of writes, and the put rate.
//
// The row count of the open benchmark defaults to 100,000 so a default run stays short;
// NORVANE_BENCH_ROWS=1000000 gives the figure for a million rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "storage/database/database.h"

namespace {

using norvane::storage::Database;

std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

uint64_t bench_rows() {
  const char* env = std::getenv("NORVANE_BENCH_ROWS");
  return env ? std::stoull(env) : 100'000;
}

const std::string kValue(100, 'v');

// A closed database of `rows` records in table "rows", built once per process.
const std::string& populated_database(uint64_t rows) {
  static const std::string path = [rows] {
    const std::string file = temp_dir() + "/populated.nvx";
    auto db = Database::create(file);
    if (!db) std::abort();
    for (uint64_t i = 1; i <= rows; ++i) {
      if (!(*db)->put("rows", "rows_" + std::to_string(i), kValue)) std::abort();
      if (i % 100'000 == 0 && !(*db)->sync()) std::abort();
    }
    (*db)->change_catalogue().auto_ids["rows"] = rows;
    (*db)->change_catalogue().row_counts["rows"] = static_cast<int64_t>(rows);
    return file;
  }();
  return path;
}

void BM_OpenWithRecount(benchmark::State& state) {
  const uint64_t rows = bench_rows();
  const std::string& path = populated_database(rows);
  for (auto _ : state) {
    auto db = Database::open(path);
    if (!db) state.SkipWithError(db.error().to_string().c_str());
    state.PauseTiming();
    if (db && (*db)->catalogue().row_counts.at("rows") != static_cast<int64_t>(rows)) state.SkipWithError("count");
    db->reset();  // the close syncs: not part of the open
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_OpenWithRecount)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SyncAfterWrites(benchmark::State& state) {
  const std::string path = temp_dir() + "/sync.nvx";
  auto db = Database::create(path);
  if (!db) return state.SkipWithError("create");
  uint64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (!(*db)->put("t", "t_" + std::to_string(++next), kValue)) state.SkipWithError("put");
    }
    state.ResumeTiming();
    if (!(*db)->sync()) state.SkipWithError("sync");
  }
}
BENCHMARK(BM_SyncAfterWrites)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_Put(benchmark::State& state) {
  const std::string path = temp_dir() + "/put.nvx";
  auto db = Database::create(path);
  if (!db) return state.SkipWithError("create");
  const bool with_policy = state.range(0) != 0;
  uint64_t next = 0;
  for (auto _ : state) {
    if (!(*db)->put("t", "t_" + std::to_string(++next), kValue)) state.SkipWithError("put");
    if (with_policy && !(*db)->apply_sync_policy()) state.SkipWithError("sync");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Put)->Arg(0)->Arg(1)->ArgNames({"sync_policy"});

}  // namespace

BENCHMARK_MAIN();
