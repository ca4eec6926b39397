// How reading a store file and a logical backup grows with its size: each file is made at
// n and 3n records and read again, beside the JSON library alone parsing the same text.
// A linear reader takes about 3x at 3n (the bound is 3.5x); the graph store's whole load
// stays within 3x of the parser alone.
//   bench_store_load_bench [n=100000] [rounds=5] [directory]
//   bench_store_load_bench graph N [rounds=5]   only loads a graph store of N nodes (for a
//                                                profiler)
// Rows: the graph store's load (n nodes, n edges; the store made and dropped untimed) and
// the parser on its file; a logical backup's load (n records) and the parser on its file,
// and a restore of it into a new database (the database's own write path included); a
// topic's log and a series' points file of n lines loaded by their stores. Medians of
// `rounds`, in ms. Each row at each size runs in a process of its own, so that what one
// measurement leaves in the heap does not weigh on the next. Pin it to one CPU
// (taskset -c N).
#include <fmt/format.h>
#include <sys/wait.h>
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

#include <nlohmann/json.hpp>

#include "graph/graph_file.h"
#include "graph/graph_store.h"
#include "storage/backup/backup_document.h"
#include "storage/backup/logical_backup.h"
#include "storage/database/database.h"
#include "streaming/stream_store.h"
#include "timeseries/timeseries_store.h"
#include "util/atomic_file.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median ms of `rounds` runs of `run`; `prepare` (untimed) before each.
double time_ms(int rounds, const std::function<void()>& run, const std::function<void()>& prepare = [] {}) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    prepare();
    const auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(ms);
}

void write_file(const fs::path& path, const std::string& text) {
  if (!norvane::util::write_file_atomic(path.string(), text)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& path) { return norvane::util::read_whole_file(path.string()).value(); }

void parse_only(const std::string& text) {
  auto parsed = nlohmann::json::parse(text);
  if (parsed.is_null()) std::exit(3);
}

// A graph of n nodes, each with a few properties, and n edges between them.
void make_graph(const fs::path& dir, uint64_t n) {
  norvane::graph::GraphData data;
  data.nodes.reserve(n);
  for (uint64_t i = 1; i <= n; ++i) {
    data.nodes.push_back({fmt::format("node_{}", i), i % 2 ? "Person" : "Place",
                          {{"name", fmt::format("p{}", i)}, {"age", i % 90}, {"tags", {"a", "b"}}}});
  }
  for (uint64_t i = 1; i <= n; ++i) {
    data.edges.push_back({fmt::format("edge_{}", i), "KNOWS", fmt::format("node_{}", i),
                          fmt::format("node_{}", 1 + (i * 7919) % n), {{"weight", double(i % 10) + 0.5}}});
  }
  data.node_types = {"Person", "Place"};
  data.edge_types = {"KNOWS"};
  data.node_counter = n;
  data.edge_counter = n;
  fs::create_directories(dir);
  write_file(dir / norvane::graph::kGraphFileName, norvane::graph::encode_graph_data(data));
}

// A logical backup of one table of n records.
void make_backup(const fs::path& path, uint64_t n) {
  norvane::storage::TableBackup table{"users", {}};
  table.records.reserve(n);
  for (uint64_t i = 1; i <= n; ++i) {
    table.records.push_back({{"_id", fmt::format("users_{}", i)}, {"name", fmt::format("user {}", i)},
                             {"age", i % 90}, {"city", "town"}});
  }
  auto backup = norvane::storage::DatabaseBackup::make("norvane_backup", {std::move(table)});
  write_file(path, backup.serialize_json().value());
}

void make_topic(const fs::path& dir, uint64_t n) {
  fs::create_directories(dir);
  write_file(dir / "_stream_defs.json",
             R"({"t":{"name":"t","partitions":1,"retention_seconds":0,"created_at":1700000000}})");
  std::string lines;
  for (uint64_t i = 0; i < n; ++i) {
    lines += fmt::format(R"({{"offset":{},"timestamp_ms":1700000000000,"key":null,"payload":{{"n":{},"s":"x"}}}})", i, i);
    lines += '\n';
  }
  write_file(dir / "_stream_t.ndjson", lines);
}

void make_series(const fs::path& dir, uint64_t n) {
  fs::create_directories(dir);
  write_file(dir / "_ts_defs.json",
             R"({"s":{"name":"s","fields":[],"tag_fields":[],"ttl_seconds":0,"created_at":1700000000}})");
  std::string lines;
  for (uint64_t i = 0; i < n; ++i) {
    lines += fmt::format(R"({{"tags":{{"host":"a"}},"fields":{{"v":{}}},"timestamp":{}}})", i, 1700000000000000000 + i);
    lines += '\n';
  }
  write_file(dir / "_ts_s.ndjson", lines);
}

// Runs `measure` in a child process and hands back what it measured.
double in_child(const std::function<double()>& measure) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(8);
  const pid_t child = ::fork();
  if (child == 0) {
    const double value = measure();
    if (::write(fds[1], &value, sizeof value) != sizeof value) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double value = -1;
  if (child < 0 || ::read(fds[0], &value, sizeof value) != sizeof value) {
    std::fprintf(stderr, "a measurement failed\n");
    std::exit(9);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return value;
}

struct Row {
  std::string what;
  double small = 0, large = 0;
};

void print(const Row& row, uint64_t n) {
  std::printf("%-44s %10.1f %10.1f %7.2fx\n", row.what.c_str(), row.small, row.large, row.large / row.small);
  (void)n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "graph") {
    const uint64_t size = std::strtoull(argv[2], nullptr, 10);
    const fs::path dir = fs::temp_directory_path() / ("nv_graph_load_" + std::to_string(::getpid()));
    make_graph(dir, size);
    std::unique_ptr<norvane::graph::GraphStore> store;
    const double ms = time_ms(
        argc > 3 ? std::atoi(argv[3]) : 5, [&] { store->load(); },
        [&] { store = std::make_unique<norvane::graph::GraphStore>(dir.string()); });
    std::printf("graph store load, %llu nodes: %.1f ms\n", static_cast<unsigned long long>(size), ms);
    fs::remove_all(dir);
    return 0;
  }
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path root = (argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path()) /
                        ("nv_store_load_" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Each row at each size is measured in a process of its own, which makes its file first:
  // what one measurement leaves in the heap does not weigh on the next.
  using Measure = std::function<double(const fs::path& dir, uint64_t size)>;
  const std::pair<const char*, Measure> measures[] = {
      {"graph store load",
       [&](const fs::path& dir, uint64_t size) {
         make_graph(dir / "_graph", size);
         std::unique_ptr<norvane::graph::GraphStore> store;
         return time_ms(
             rounds, [&] { store->load(); },
             [&] { store = std::make_unique<norvane::graph::GraphStore>((dir / "_graph").string()); });
       }},
      {"  JSON library parse of its file",
       [&](const fs::path& dir, uint64_t size) {
         make_graph(dir / "_graph", size);
         const std::string text = read_file(dir / "_graph" / norvane::graph::kGraphFileName);
         return time_ms(rounds, [&] { parse_only(text); });
       }},
      {"logical backup load",
       [&](const fs::path& dir, uint64_t size) {
         make_backup(dir / "backup.json", size);
         return time_ms(rounds, [&] {
           if (!norvane::storage::DatabaseBackup::load((dir / "backup.json").string())) std::exit(5);
         });
       }},
      {"  JSON library parse of its file",
       [&](const fs::path& dir, uint64_t size) {
         make_backup(dir / "backup.json", size);
         const std::string text = read_file(dir / "backup.json");
         return time_ms(rounds, [&] { parse_only(text); });
       }},
      {"logical backup restore into a new database",
       [&](const fs::path& dir, uint64_t size) {
         make_backup(dir / "backup.json", size);
         int restored = 0;
         return time_ms(
             std::max(1, rounds / 2),
             [&] {
               auto db = norvane::storage::Database::create((dir / fmt::format("r{}.nvx", restored)).string());
               auto loaded = norvane::storage::DatabaseBackup::load((dir / "backup.json").string());
               if (!db || !loaded || !norvane::storage::restore_backup(**db, std::move(*loaded))) std::exit(6);
             },
             [&] { ++restored; });
       }},
      {"topic log load",
       [&](const fs::path& dir, uint64_t size) {
         make_topic(dir / "_streaming", size);
         return time_ms(rounds, [&] {
           norvane::streaming::StreamStore store(dir / "_streaming");
           store.load();
         });
       }},
      {"series points load",
       [&](const fs::path& dir, uint64_t size) {
         make_series(dir / "_timeseries", size);
         return time_ms(rounds, [&] {
           norvane::timeseries::TimeSeriesStore store(dir / "_timeseries");
           store.load_definitions();
         });
       }},
  };
  std::vector<Row> rows;
  for (const auto& [what, measure] : measures) {
    Row row{what};
    for (const auto& [size, value] : {std::pair{n, &row.small}, std::pair{3 * n, &row.large}}) {
      const fs::path dir = root / std::to_string(size);
      fs::create_directories(dir);
      *value = in_child([&] { return measure(dir, size); });
    }
    fs::remove_all(root);
    rows.push_back(row);
  }
  std::printf("%-44s %10s %10s %8s\n", "ms (median)", fmt::format("n={}", n).c_str(),
              fmt::format("n={}", 3 * n).c_str(), "ratio");
  for (const Row& row : rows) print(row, n);
  std::printf("graph store load / parse alone: %.2fx at n=%llu\n", rows[0].small / rows[1].small,
              static_cast<unsigned long long>(n));
  fs::remove_all(root);
  return 0;
}
