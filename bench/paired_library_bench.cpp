// Gets and inserts through the C interface of two builds of the library in one process,
// each loaded with dlopen, rounds alternating between them, so both see the same machine
// state; medians per operation. With one library it is a small driver for a profiler or
// an instruction counter (valgrind --tool=callgrind).
// The "definitions" mode times, the same way, writes that log several records (each one
// append ended by a commit record, forced to stable storage or not by the build), in two
// jobs on new databases in the system's temporary folder: `tables` tables made, each given
// a record, then dropped, and closed; and the calls examples/quickstart.c makes (open,
// three inserts into a new table, a get, an update, a count, two queries, a search, a file
// backup, the integrity check, close). Medians per job, in milliseconds.
//   bench_paired_library_bench LIB_A LIB_B [rounds] [rows]   paired medians (default 15, 20000)
//   bench_paired_library_bench one LIB [rows]                  inserts then gets, once
//   bench_paired_library_bench definitions LIB_A LIB_B [rounds] [tables]   (default 15, 100)
// Pin it to one CPU (taskset -c N).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "loaded_library.h"

namespace {

struct NorvaneHandle;
using Clock = std::chrono::steady_clock;

struct Library {
  void* so = nullptr;
  NorvaneHandle* (*open)(const char*) = nullptr;
  void (*close)(NorvaneHandle*) = nullptr;
  char* (*insert)(NorvaneHandle*, const char*, const char*) = nullptr;
  char* (*get)(NorvaneHandle*, const char*, const char*) = nullptr;
  void (*free_string)(char*) = nullptr;
  int32_t (*create_table)(NorvaneHandle*, const char*) = nullptr;
  int32_t (*drop_table)(NorvaneHandle*, const char*) = nullptr;
  int32_t (*update)(NorvaneHandle*, const char*, const char*, const char*) = nullptr;
  int32_t (*count)(NorvaneHandle*, const char*) = nullptr;
  char* (*query)(NorvaneHandle*, const char*) = nullptr;
  char* (*query_safe)(NorvaneHandle*, const char*, const char*) = nullptr;
  char* (*search)(NorvaneHandle*, const char*, const char*) = nullptr;
  char* (*backup)(NorvaneHandle*, const char*) = nullptr;
  char* (*verify)(NorvaneHandle*) = nullptr;
  NorvaneHandle* db = nullptr;
  std::vector<double> insert_ns, get_ns;
  std::vector<double> definitions_ms, quickstart_ms;
};

Library load(const std::string& path) {
  using norvane::bench::bind_export;
  Library l;
  l.so = norvane::bench::open_library(path);
  bind_export(l.so, "norvane_open", l.open);
  bind_export(l.so, "norvane_close", l.close);
  bind_export(l.so, "norvane_insert", l.insert);
  bind_export(l.so, "norvane_get", l.get);
  bind_export(l.so, "norvane_free_string", l.free_string);
  bind_export(l.so, "norvane_create_table", l.create_table);
  bind_export(l.so, "norvane_drop_table", l.drop_table);
  bind_export(l.so, "norvane_update", l.update);
  bind_export(l.so, "norvane_count", l.count);
  bind_export(l.so, "norvane_query", l.query);
  bind_export(l.so, "norvane_query_safe", l.query_safe);
  bind_export(l.so, "norvane_search", l.search);
  bind_export(l.so, "norvane_backup", l.backup);
  bind_export(l.so, "norvane_verify_integrity", l.verify);
  return l;
}

std::string record(int n) {
  return "{\"name\":\"user " + std::to_string(n) + "\",\"age\":" + std::to_string(n % 90) + ",\"city\":\"town\"}";
}

// Inserts `count` records numbered from `first`; ns per insert.
double insert_rows(Library& l, int first, int count) {
  const auto start = Clock::now();
  for (int n = first; n < first + count; ++n) l.free_string(l.insert(l.db, "users", record(n).c_str()));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// Gets `count` random records of the first `rows`; ns per get.
double get_rows(Library& l, int rows, int count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ids.push_back("users_" + std::to_string(1 + rng() % static_cast<uint32_t>(rows)));
  const auto start = Clock::now();
  for (const auto& id : ids) {
    char* text = l.get(l.db, "users", id.c_str());
    if (text == nullptr) std::exit(3);
    l.free_string(text);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// A result string of the library, released; a failed call ends the benchmark.
void take(Library& l, char* text) {
  if (text == nullptr) std::exit(3);
  l.free_string(text);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Tables made, each given a record, then dropped: each a write of several log records.
double definitions(Library& l, const std::filesystem::path& dir, int tables) {
  const auto start = Clock::now();
  NorvaneHandle* db = l.open((dir / "definitions.nvx").c_str());
  if (db == nullptr) std::exit(3);
  for (int i = 0; i < tables; ++i) {
    const std::string name = "table_" + std::to_string(i);
    if (l.create_table(db, name.c_str()) != 0) std::exit(3);
    take(l, l.insert(db, name.c_str(), "{\"n\":1}"));
  }
  for (int i = 0; i < tables; ++i) {
    if (l.drop_table(db, ("table_" + std::to_string(i)).c_str()) != 0) std::exit(3);
  }
  l.close(db);
  return ms_since(start);
}

// The calls of examples/quickstart.c.
double quickstart(Library& l, const std::filesystem::path& dir) {
  const auto start = Clock::now();
  NorvaneHandle* db = l.open((dir / "quickstart.nvx").c_str());
  if (db == nullptr) std::exit(3);
  const char* people[] = {
      "{\"name\":\"Ada\",\"age\":36,\"bio\":\"writes programs for the analytical engine\"}",
      "{\"name\":\"Grace\",\"age\":45,\"bio\":\"finds bugs and writes compilers\"}",
      "{\"name\":\"Linus\",\"age\":28,\"bio\":\"writes kernels and version control\"}",
  };
  for (const char* person : people) take(l, l.insert(db, "people", person));
  take(l, l.get(db, "people", "people_1"));
  if (l.update(db, "people", "people_3", "{\"age\":29}") != 1 || l.count(db, "people") != 3) std::exit(3);
  take(l, l.query(db, "SELECT * FROM people WHERE age > 30 ORDER BY age DESC LIMIT 5"));
  take(l, l.query_safe(db, "SELECT * FROM people WHERE name = ?1", "[\"Grace\"]"));
  take(l, l.search(db, nullptr, "compiler"));
  take(l, l.backup(db, (dir / "quickstart-backup.nvx").c_str()));
  take(l, l.verify(db));
  l.close(db);
  return ms_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::filesystem::path scratch(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("nv_paired_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

// Both jobs of the "definitions" mode, rounds alternating between the builds, each job in a
// new folder.
int run_definitions(const std::vector<std::string>& args) {
  const int rounds = args.size() > 3 ? std::atoi(args[3].c_str()) : 15;
  const int tables = args.size() > 4 ? std::atoi(args[4].c_str()) : 100;
  Library libs[2] = {load(args[1]), load(args[2])};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      Library& l = libs[(r + k) % 2];  // who goes first alternates
      const auto dir = scratch("definitions");
      l.definitions_ms.push_back(definitions(l, dir, tables));
      std::filesystem::remove_all(dir);
      const auto quick = scratch("quickstart");
      l.quickstart_ms.push_back(quickstart(l, quick));
      std::filesystem::remove_all(quick);
    }
  }
  for (int i = 0; i < 2; ++i) {
    std::printf("%s: definitions median %.1f ms, quickstart median %.1f ms\n", i == 0 ? "A" : "B",
                median(libs[i].definitions_ms), median(libs[i].quickstart_ms));
  }
  std::printf("B/A: definitions %.3f, quickstart %.3f\n",
              median(libs[1].definitions_ms) / median(libs[0].definitions_ms),
              median(libs[1].quickstart_ms) / median(libs[0].quickstart_ms));
  return 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "definitions") return run_definitions(args);
  if (args.size() >= 2 && args[0] == "one") {
    const int rows = args.size() > 2 ? std::atoi(args[2].c_str()) : 20000;
    Library l = load(args[1]);
    const auto dir = scratch("one");
    l.db = l.open((dir / "one.nvx").c_str());
    const double insert_ns = insert_rows(l, 0, rows);
    const double get_ns = get_rows(l, rows, rows, 7);
    std::printf("insert %.0f ns, get %.0f ns\n", insert_ns, get_ns);
    l.close(l.db);
    std::filesystem::remove_all(dir);
    return 0;
  }
  if (args.size() < 2) {
    std::fprintf(stderr,
                 "usage: %s LIB_A LIB_B [rounds] [rows] | one LIB [rows] | definitions LIB_A LIB_B [rounds] [tables]\n",
                 argv[0]);
    return 2;
  }
  const int rounds = args.size() > 2 ? std::atoi(args[2].c_str()) : 15;
  const int rows = args.size() > 3 ? std::atoi(args[3].c_str()) : 20000;
  Library libs[2] = {load(args[0]), load(args[1])};
  const auto dir = scratch("pair");
  for (int i = 0; i < 2; ++i) {
    libs[i].db = libs[i].open((dir / (i == 0 ? "a.nvx" : "b.nvx")).c_str());
    (void)insert_rows(libs[i], 0, rows);
  }
  const int batch = 2000;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      Library& l = libs[(r + k) % 2];  // who goes first alternates
      l.get_ns.push_back(get_rows(l, rows, rows, static_cast<uint32_t>(r)));
      l.insert_ns.push_back(insert_rows(l, rows + r * batch, batch));
    }
  }
  for (int i = 0; i < 2; ++i) {
    std::printf("%s: get median %.0f ns, insert median %.0f ns\n", i == 0 ? "A" : "B", median(libs[i].get_ns),
                median(libs[i].insert_ns));
    libs[i].close(libs[i].db);
  }
  std::printf("B/A: get %.3f, insert %.3f\n", median(libs[1].get_ns) / median(libs[0].get_ns),
              median(libs[1].insert_ns) / median(libs[0].insert_ns));
  std::filesystem::remove_all(dir);
  return 0;
}
