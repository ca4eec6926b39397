// Write-ahead-log throughput: single appends, several records per write call (what one
// database operation logs), and reading a whole log back. Records are inserts of keys like
// "t_123" into table "t" with 100-byte values; items/s is records/s, bytes/s is frame bytes.
// Also the replay's reading and the open's scan of such a log, whole and damaged.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/wal/wal.h"

namespace {

using namespace norvane::storage;

// Keeps the log files from growing without bound: the database empties its log at every sync.
constexpr int64_t kRecordsBetweenTruncates = 100'000;

std::string bench_log_path(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / ("norvane_wal_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

Wal open_fresh(const std::string& path) {
  std::filesystem::remove(path);
  auto wal = Wal::open(path);
  if (!wal) {
    std::fprintf(stderr, "wal open failed: %s\n", wal.error().message.c_str());
    std::abort();
  }
  return std::move(*wal);
}

WalEntryView record(const std::string& key, const std::string& value) {
  WalEntryView v;
  v.op = WalOp::Insert;
  v.table = "t";
  v.key = key;
  v.value = value;
  return v;
}

void BM_WalAppend(benchmark::State& state) {
  const std::string path = bench_log_path("append.wal");
  Wal wal = open_fresh(path);
  const std::string value(100, 'v');
  std::string key;
  int64_t n = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    key = "t_" + std::to_string(n);
    const WalEntryView v = record(key, value);
    if (!wal.append(v)) state.SkipWithError("append failed");
    bytes += 4 + static_cast<int64_t>(wal_encoded_size(v));
    if (++n % kRecordsBetweenTruncates == 0) {
      state.PauseTiming();
      (void)wal.truncate();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(bytes);
  std::filesystem::remove(path);
}
BENCHMARK(BM_WalAppend);

// One operation's records (the record and two catalogue rows) as one write call, against
// the same three records appended one by one.
void BM_WalAppendOperation(benchmark::State& state) {
  const bool batched = state.range(0) == 1;
  const std::string path = bench_log_path("operation.wal");
  Wal wal = open_fresh(path);
  const std::string value(100, 'v');
  const std::string catalogue_row(40, 'c');
  std::string key;
  int64_t n = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    key = "t_" + std::to_string(n);
    const WalEntryView entries[] = {record(key, value), record("auto_ids", catalogue_row),
                                    record("row_counts", catalogue_row)};
    if (batched) {
      if (!wal.append_all(entries)) state.SkipWithError("append failed");
    } else {
      for (const auto& e : entries) {
        if (!wal.append(e)) state.SkipWithError("append failed");
      }
    }
    for (const auto& e : entries) bytes += 4 + static_cast<int64_t>(wal_encoded_size(e));
    n += 3;
    if (n % (3 * kRecordsBetweenTruncates) == 0) {
      state.PauseTiming();
      (void)wal.truncate();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
  state.SetBytesProcessed(bytes);
  state.SetLabel(batched ? "one write per operation" : "one write per record");
  std::filesystem::remove(path);
}
BENCHMARK(BM_WalAppendOperation)->Arg(0)->Arg(1);

void BM_WalReadAll(benchmark::State& state) {
  const std::string path = bench_log_path("read.wal");
  Wal wal = open_fresh(path);
  const std::string value(100, 'v');
  const int64_t records = state.range(0);
  for (int64_t i = 0; i < records; ++i) {
    const std::string key = "t_" + std::to_string(i);
    (void)wal.append(record(key, value));
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto all = wal.read_all();
    if (!all || static_cast<int64_t>(all->size()) != records) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * records);
  state.SetBytesProcessed(state.iterations() * size);
  std::filesystem::remove(path);
}
BENCHMARK(BM_WalReadAll)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The replay's reading of the same log (the reader of read_all, reading on past damage),
// whole or with one flipped byte in its middle, past which the reading searches for the
// next whole frame; and the open's scan.
void BM_WalReadContents(benchmark::State& state) {
  const std::string path = bench_log_path("contents.wal");
  const bool damaged = state.range(1) == 1;
  const bool open_scan = state.range(2) == 1;
  {
    Wal wal = open_fresh(path);
    const std::string value(100, 'v');
    for (int64_t i = 0; i < state.range(0); ++i) {
      const std::string key = "t_" + std::to_string(i);
      (void)wal.append(record(key, value));
    }
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
  if (damaged) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    std::fseek(f, size / 2, SEEK_SET);
    const int byte = std::fgetc(f);
    std::fseek(f, size / 2, SEEK_SET);
    std::fputc(byte ^ 0x5a, f);
    std::fclose(f);
  }
  auto wal = Wal::open(path);
  if (!wal) state.SkipWithError("open failed");
  for (auto _ : state) {
    if (open_scan) {
      auto opened = Wal::open(path);
      if (!opened) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened);
      continue;
    }
    auto contents = wal->read_contents();
    if (!contents || static_cast<int64_t>(contents->records.size()) < state.range(0) - 1) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(contents);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * size);
  state.SetLabel(std::string(open_scan ? "open" : "read_contents") + (damaged ? ", one flipped byte" : ""));
  std::filesystem::remove(path);
}
BENCHMARK(BM_WalReadContents)
    ->Args({100'000, 0, 0})
    ->Args({100'000, 1, 0})
    ->Args({100'000, 0, 1})
    ->Args({100'000, 1, 1})
    ->ArgNames({"records", "damaged", "open"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
