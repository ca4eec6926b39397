// Threads sharing one handle: total gets/s, counts/s and inserts/s of 1, 2 and 4 threads
// calling one handle, and of 4 threads each on a handle of its own database for comparison,
// for two builds of the library loaded with dlopen; rounds alternate the builds, so both see
// the same machine state; medians of the rounds. Every answer is checked: a get against the
// record it must return, a count against the row count, inserts by the ids they hand out (each
// number once, as many as the table counts afterwards).
//   bench_shared_handle_bench LIB_A LIB_B [rounds] [ms] [rows]   paired (default 7, 400, 100000)
//   bench_shared_handle_bench one LIB get|count|insert THREADS [ms] [rows]
//                                                                 one build, one case, for a profiler
// Pin it to the CPUs it may use (taskset -c 0-3): the threads share them. The databases are
// made in the temporary folder ($TMPDIR): on tmpfs the log's syncs drop out of the inserts'
// figures (on a shared disk their time moves by a third from one run to the next).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loaded_library.h"

namespace {

struct NorvaneHandle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMaxThreads = 4;

struct Library {
  std::string name;
  void* so = nullptr;
  NorvaneHandle* (*open)(const char*) = nullptr;
  void (*close)(NorvaneHandle*) = nullptr;
  char* (*insert)(NorvaneHandle*, const char*, const char*) = nullptr;
  char* (*get)(NorvaneHandle*, const char*, const char*) = nullptr;
  int32_t (*count)(NorvaneHandle*, const char*) = nullptr;
  void (*free_string)(char*) = nullptr;
  fs::path dir;
  std::vector<NorvaneHandle*> read_handles;  // one per database holding the rows
  int insert_cells = 0;                      // names the databases the insert cells make
};

[[noreturn]] void wrong(const std::string& what) {
  std::fprintf(stderr, "wrong answer: %s\n", what.c_str());
  std::exit(3);
}

Library load(const std::string& name, const std::string& path) {
  Library l;
  l.name = name;
  l.so = norvane::bench::open_library(path);
  norvane::bench::bind_export(l.so, "norvane_open", l.open);
  norvane::bench::bind_export(l.so, "norvane_close", l.close);
  norvane::bench::bind_export(l.so, "norvane_insert", l.insert);
  norvane::bench::bind_export(l.so, "norvane_get", l.get);
  norvane::bench::bind_export(l.so, "norvane_count", l.count);
  norvane::bench::bind_export(l.so, "norvane_free_string", l.free_string);
  l.dir = fs::temp_directory_path() / ("nv_shared_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(l.dir);
  fs::create_directories(l.dir);
  return l;
}

NorvaneHandle* open_or_die(Library& l, const fs::path& file) {
  NorvaneHandle* h = l.open(file.c_str());
  if (h == nullptr) wrong(l.name + ": open " + file.string());
  return h;
}

std::string document(int n) {
  return "{\"name\":\"user " + std::to_string(n) + "\",\"age\":" + std::to_string(n % 90) + ",\"city\":\"town\"}";
}

// The rows every read case works on, and the text a get of each must return.
struct Rows {
  int count = 0;
  std::vector<std::string> ids;       // "users_1" ...
  std::vector<std::string> expected;  // the first database's answers, checked to name their id
};

// Fills one database of the read cases, then checks every get against `rows` (the first
// database fills `rows.expected`).
void fill(Library& l, NorvaneHandle* h, Rows& rows) {
  for (int n = 1; n <= rows.count; ++n) {
    char* id = l.insert(h, "users", document(n).c_str());
    if (id == nullptr || id != rows.ids[static_cast<size_t>(n - 1)]) wrong(l.name + ": seeding insert " + std::to_string(n));
    l.free_string(id);
  }
  const bool first = rows.expected.size() < static_cast<size_t>(rows.count);
  for (int n = 0; n < rows.count; ++n) {
    char* text = l.get(h, "users", rows.ids[static_cast<size_t>(n)].c_str());
    if (text == nullptr) wrong(l.name + ": get " + rows.ids[static_cast<size_t>(n)]);
    if (first) {
      if (std::string(text).find("\"_id\":\"" + rows.ids[static_cast<size_t>(n)] + "\"") == std::string::npos) {
        wrong(l.name + ": " + text);
      }
      rows.expected.emplace_back(text);
    } else if (rows.expected[static_cast<size_t>(n)] != text) {
      wrong(l.name + ": " + text + " is not " + rows.expected[static_cast<size_t>(n)]);
    }
    l.free_string(text);
  }
}

enum class Op { Get, Count, Insert };
const char* op_name(Op op) { return op == Op::Get ? "gets" : op == Op::Count ? "counts" : "inserts"; }

// A case: `threads` threads, each on handle `thread % handles`.
struct Case {
  const char* label;
  int threads;
  int handles;
};
constexpr Case kCases[] = {{"1 thread, 1 handle", 1, 1},
                           {"2 threads, 1 handle", 2, 1},
                           {"4 threads, 1 handle", 4, 1},
                           {"4 threads, 4 databases", 4, 4}};

struct ThreadTally {
  uint64_t ops = 0;
  std::vector<uint64_t> inserted;  // numbers of the ids an insert thread was handed
  alignas(64) char pad[64] = {};   // keeps tallies of neighbouring threads off one line
};

// One thread's loop until `stop`: the calls of `op` on `h`, each answer checked.
void run_thread(const Library& l, NorvaneHandle* h, Op op, const Rows& rows, const std::string& insert_table,
                unsigned seed, const std::atomic<bool>& go, const std::atomic<bool>& stop, ThreadTally& tally) {
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  const std::string id_prefix = insert_table + "_";
  while (!go.load(std::memory_order_acquire)) {
  }
  while (!stop.load(std::memory_order_relaxed)) {
    if (op == Op::Get) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const size_t n = x % static_cast<uint64_t>(rows.count);
      char* text = l.get(h, "users", rows.ids[n].c_str());
      if (text == nullptr || rows.expected[n] != text) wrong(l.name + ": get " + rows.ids[n]);
      l.free_string(text);
    } else if (op == Op::Count) {
      if (l.count(h, "users") != rows.count) wrong(l.name + ": count");
    } else {
      char* id = l.insert(h, insert_table.c_str(), document(static_cast<int>(tally.ops)).c_str());
      if (id == nullptr || std::string_view(id).substr(0, id_prefix.size()) != id_prefix) wrong(l.name + ": insert");
      tally.inserted.push_back(std::strtoull(id + id_prefix.size(), nullptr, 10));
      l.free_string(id);
    }
    ++tally.ops;
  }
}

// The inserts of one case: every id number handed out once, 1..n, and the tables count n.
void check_inserts(Library& l, const std::vector<ThreadTally>& tallies, const std::vector<NorvaneHandle*>& handles,
                   const Case& c, const std::string& table) {
  for (int k = 0; k < c.handles; ++k) {
    std::vector<uint64_t> numbers;
    for (int t = k; t < c.threads; t += c.handles) {
      numbers.insert(numbers.end(), tallies[static_cast<size_t>(t)].inserted.begin(),
                     tallies[static_cast<size_t>(t)].inserted.end());
    }
    std::sort(numbers.begin(), numbers.end());
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] != i + 1) wrong(l.name + ": insert ids are not 1.." + std::to_string(numbers.size()));
    }
    if (l.count(handles[static_cast<size_t>(k)], table.c_str()) != static_cast<int32_t>(numbers.size())) {
      wrong(l.name + ": count after inserts");
    }
  }
}

// Removes the files of the databases `made` (each file and what begins with its name and a dot).
void remove_databases(const fs::path& dir, const std::vector<fs::path>& made) {
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (const auto& file : made) {
      const std::string own = file.filename().string();
      if (name == own || name.starts_with(own + ".")) doomed.push_back(entry.path());
    }
  }
  for (const auto& path : doomed) fs::remove_all(path);
}

// Runs one case for `ms` milliseconds; total calls per second. Inserts go to new databases
// of their own, so every insert case starts from the same empty file.
double run_case(Library& l, Op op, const Case& c, const Rows& rows, int ms) {
  std::vector<NorvaneHandle*> handles(l.read_handles.begin(), l.read_handles.begin() + c.handles);
  std::vector<fs::path> made;
  if (op == Op::Insert) {
    handles.clear();
    for (int k = 0; k < c.handles; ++k) {
      made.push_back(l.dir / ("insert_" + std::to_string(l.insert_cells++) + ".nvx"));
      handles.push_back(open_or_die(l, made.back()));
    }
  }
  const std::string table = "docs";
  std::atomic<bool> go{false}, stop{false};
  std::vector<ThreadTally> tallies(static_cast<size_t>(c.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < c.threads; ++t) {
    threads.emplace_back(run_thread, std::cref(l), handles[static_cast<size_t>(t % c.handles)], op, std::cref(rows),
                         std::cref(table), static_cast<unsigned>(t), std::cref(go), std::cref(stop),
                         std::ref(tallies[static_cast<size_t>(t)]));
  }
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true, std::memory_order_relaxed);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t ops = 0;
  for (const auto& tally : tallies) ops += tally.ops;
  if (op == Op::Insert) {
    check_inserts(l, tallies, handles, c, table);
    for (auto* h : handles) l.close(h);
    remove_databases(l.dir, made);
  }
  return static_cast<double>(ops) / seconds;
}

void prepare(Library& l, Rows& rows, int databases) {
  for (int k = 0; k < databases; ++k) {
    l.read_handles.push_back(open_or_die(l, l.dir / ("rows_" + std::to_string(k) + ".nvx")));
    fill(l, l.read_handles.back(), rows);
  }
}

void finish(Library& l) {
  for (auto* h : l.read_handles) l.close(h);
  fs::remove_all(l.dir);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Rows make_rows(int count) {
  Rows rows;
  rows.count = count;
  for (int n = 1; n <= count; ++n) rows.ids.push_back("users_" + std::to_string(n));
  return rows;
}

int run_one(const std::vector<std::string>& args) {
  const std::string& what = args[2];
  const Op op = what == "get" ? Op::Get : what == "count" ? Op::Count : Op::Insert;
  const int threads = std::atoi(args[3].c_str());
  const int ms = args.size() > 4 ? std::atoi(args[4].c_str()) : 3000;
  Rows rows = make_rows(args.size() > 5 ? std::atoi(args[5].c_str()) : 100000);
  Library l = load("one", args[1]);
  prepare(l, rows, 1);
  std::fprintf(stderr, "ready\n");
  const Case c{"", std::clamp(threads, 1, kMaxThreads), 1};
  std::printf("%s, %d threads on one handle: %.0f /s\n", op_name(op), c.threads, run_case(l, op, c, rows, ms));
  finish(l);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "one") return run_one(args);
  if (args.size() < 2 || args[0] == "one") {
    std::fprintf(stderr, "usage: %s LIB_A LIB_B [rounds] [ms] [rows] | one LIB get|count|insert THREADS [ms] [rows]\n",
                 argv[0]);
    return 2;
  }
  const int rounds = args.size() > 2 ? std::atoi(args[2].c_str()) : 7;
  const int ms = args.size() > 3 ? std::atoi(args[3].c_str()) : 400;
  Rows rows = make_rows(args.size() > 4 ? std::atoi(args[4].c_str()) : 100000);
  Library libs[2] = {load("A", args[0]), load("B", args[1])};
  for (auto& l : libs) prepare(l, rows, kMaxThreads);

  constexpr Op kOps[] = {Op::Get, Op::Count, Op::Insert};
  constexpr size_t kCaseCount = std::size(kCases);
  // per[op][case][library]: calls/s of each round; ratio[...]: against that round's one thread
  std::vector<double> per[3][kCaseCount][2], ratio[3][kCaseCount][2];
  for (int r = 0; r < rounds; ++r) {
    for (size_t o = 0; o < 3; ++o) {
      for (size_t c = 0; c < kCaseCount; ++c) {
        for (int k = 0; k < 2; ++k) {
          const int i = (r + k + static_cast<int>(c)) % 2;  // who goes first alternates
          per[o][c][i].push_back(run_case(libs[i], kOps[o], kCases[c], rows, ms));
        }
      }
      for (size_t c = 0; c < kCaseCount; ++c) {
        for (int i = 0; i < 2; ++i) ratio[o][c][i].push_back(per[o][c][i].back() / per[o][0][i].back());
      }
    }
  }
  std::printf("%d rounds of %d ms, %d rows; medians\n", rounds, ms, rows.count);
  std::printf("%-8s %-24s %12s %12s %7s %9s %9s\n", "", "case", "A calls/s", "B calls/s", "B/A", "A vs 1", "B vs 1");
  for (size_t o = 0; o < 3; ++o) {
    for (size_t c = 0; c < kCaseCount; ++c) {
      const double a = median(per[o][c][0]), b = median(per[o][c][1]);
      std::printf("%-8s %-24s %12.0f %12.0f %7.3f %9.3f %9.3f\n", op_name(kOps[o]), kCases[c].label, a, b, b / a,
                  median(ratio[o][c][0]), median(ratio[o][c][1]));
    }
  }
  for (auto& l : libs) finish(l);
  return 0;
}
