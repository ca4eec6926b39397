// Gets and inserts through the C interface of two builds of the library in one process,
// each loaded with dlopen, rounds alternating between them, so both see the same machine
// state; medians per operation. With one library it is a small driver for a profiler or
// an instruction counter (valgrind --tool=callgrind).
//   bench_paired_library_bench LIB_A LIB_B [rounds] [rows]   paired medians (default 15, 20000)
//   bench_paired_library_bench one LIB [rows]                  inserts then gets, once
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
  NorvaneHandle* db = nullptr;
  std::vector<double> insert_ns, get_ns;
};

Library load(const std::string& path) {
  Library l;
  l.so = norvane::bench::open_library(path);
  norvane::bench::bind_export(l.so, "norvane_open", l.open);
  norvane::bench::bind_export(l.so, "norvane_close", l.close);
  norvane::bench::bind_export(l.so, "norvane_insert", l.insert);
  norvane::bench::bind_export(l.so, "norvane_get", l.get);
  norvane::bench::bind_export(l.so, "norvane_free_string", l.free_string);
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

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
    std::fprintf(stderr, "usage: %s LIB_A LIB_B [rounds] [rows] | one LIB [rows]\n", argv[0]);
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
