// Threads sharing one handle: total gets/s, counts/s and inserts/s of 2, 4 and 8 threads
// calling one handle, on four free processors, on four kept busy by as many threads of other
// work, on two and on one (cpu_setups.h); on four free processors also of one thread, and of
// 4 threads each on a handle of its own database for comparison. Builds of the library are
// loaded side by side with dlopen; rounds alternate which goes first, so all see the same
// machine state; medians of the rounds with their spread. Besides the rate: against the
// first build (A) and the second (B) in the same round, against one thread of the same build
// on four free processors, the least served thread's calls against an even share, and the
// longest a thread waited for a call to come back (the wait for the handle's lock and the
// call). Every answer is checked: a get against the record it must return, a count against
// the row count, inserts by the ids they hand out (each number once, as many as the table
// counts afterwards).
//   bench_shared_handle_bench LIB_A LIB_B [LIB_C ...] [--rounds N] [--ms M] [--rows R]
//       [--ops get,count,insert] [--setups four,busy,two,one]       (default 5, 3000, 100000)
//   bench_shared_handle_bench one LIB get|count|insert THREADS [ms] [rows]
//                                                 one build, one case, for a profiler
// Run it on the processors it may use, four at least: the one- and two-processor setups
// take the last of them. The databases are made in the temporary folder ($TMPDIR): on tmpfs
// the log's syncs drop out of the inserts' figures (on a shared disk their time moves by a
// third from one run to the next). The comparison of a change to the handle's lock, the
// plain mutex of 72f802f (A), the lock before the change (B) and after (C), is one command
// line (about 40 minutes), once each library is built as a user builds it, in a checkout of
// its own (a build with tests checks invariants besides):
//   cmake -S . -B build-lib -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF
//   cmake --build build-lib --target norvane_db
// and the benchmark is run from a build of this checkout with benchmarks:
//   TMPDIR=/dev/shm taskset -c 4-7 build/bench/bench_shared_handle_bench
//       ../base-72f802f/build-lib/libnorvane_db.so ../base-before/build-lib/libnorvane_db.so
//       build-lib/libnorvane_db.so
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

#include "cpu_setups.h"
#include "loaded_library.h"

namespace {

struct NorvaneHandle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace nb = norvane::bench;

constexpr int kMaxThreads = 8;
constexpr int kReadDatabases = 4;  // the most handles of its own database a case uses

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

// A case: a setup, and `threads` threads, each on handle `thread % handles`.
struct Case {
  size_t setup;
  int threads;
  int handles;
};

std::string case_label(const Case& c) {
  std::string label = std::to_string(c.threads) + (c.threads == 1 ? " thread, " : " threads, ");
  label += c.handles == 1 ? "1 handle" : std::to_string(c.handles) + " databases";
  return label;
}

struct ThreadTally {
  uint64_t ops = 0;
  uint64_t longest = 0;            // ticks from one call's return to the next's
  std::vector<uint64_t> inserted;  // numbers of the ids an insert thread was handed
  alignas(64) char pad[64] = {};   // keeps tallies of neighbouring threads off one line
};

// One thread's loop until `stop`: the calls of `op` on `h`, each answer checked.
void run_thread(const Library& l, NorvaneHandle* h, Op op, const Rows& rows, const std::string& insert_table,
                const std::vector<int>& cpus, unsigned seed, std::atomic<int>& ready, const std::atomic<bool>& go,
                const std::atomic<bool>& stop, ThreadTally& tally) {
  nb::pin_this_thread(cpus);
  uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  const std::string id_prefix = insert_table + "_";
  ready.fetch_add(1);
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  uint64_t last = nb::ticks();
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
    const uint64_t now = nb::ticks();
    tally.longest = std::max(tally.longest, now - last);
    last = now;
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

struct Outcome {
  double calls_per_s = 0;
  nb::Fairness fairness;
};

// Runs one case for `ms` milliseconds. Inserts go to new databases of their own, so every
// insert case starts from the same empty file.
Outcome run_case(Library& l, Op op, const Case& c, const nb::CpuSetup& setup, const Rows& rows, int ms) {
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
  std::atomic<int> ready{0};
  std::vector<ThreadTally> tallies(static_cast<size_t>(c.threads));
  nb::TimedRun timed;
  {
    const nb::BusyLoad busy(setup);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back(run_thread, std::cref(l), handles[static_cast<size_t>(t % c.handles)], op, std::cref(rows),
                           std::cref(table), std::cref(setup.cpus), static_cast<unsigned>(t), std::ref(ready),
                           std::cref(go), std::cref(stop), std::ref(tallies[static_cast<size_t>(t)]));
    }
    timed = nb::run_for(ms, threads, ready, go, stop);
  }
  uint64_t ops = 0, longest = 0;
  std::vector<uint64_t> per_thread;
  for (const auto& tally : tallies) {
    ops += tally.ops, longest = std::max(longest, tally.longest);
    per_thread.push_back(tally.ops);
  }
  if (op == Op::Insert) {
    check_inserts(l, tallies, handles, c, table);
    for (auto* h : handles) l.close(h);
    remove_databases(l.dir, made);
  }
  return {static_cast<double>(ops) / timed.seconds, nb::fairness(per_thread, longest, timed.ns_per_tick)};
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

Rows make_rows(int count) {
  Rows rows;
  rows.count = count;
  for (int n = 1; n <= count; ++n) rows.ids.push_back("users_" + std::to_string(n));
  return rows;
}

Op op_named(std::string_view what) { return what == "get" ? Op::Get : what == "count" ? Op::Count : Op::Insert; }

int run_one(const std::vector<std::string>& args) {
  const Op op = op_named(args[2]);
  const int threads = std::atoi(args[3].c_str());
  const int ms = args.size() > 4 ? std::atoi(args[4].c_str()) : 3000;
  Rows rows = make_rows(args.size() > 5 ? std::atoi(args[5].c_str()) : 100000);
  Library l = load("one", args[1]);
  prepare(l, rows, 1);
  std::fprintf(stderr, "ready\n");
  const nb::CpuSetup setup{"", "", nb::allowed_cpus(), false};
  const Case c{0, std::clamp(threads, 1, kMaxThreads), 1};
  const Outcome o = run_case(l, op, c, setup, rows, ms);
  std::printf("%s, %d threads on one handle: %.0f /s, least served %.2f of an even share, longest wait %.2f ms\n",
              op_name(op), c.threads, o.calls_per_s, o.fairness.least_share, o.fairness.longest_wait_ms);
  finish(l);
  return 0;
}

// Every figure of one build in one case, a value per round.
struct Figures {
  std::vector<double> rate, vs_a, vs_b, vs_one, least_share, longest_ms, longest_vs_a;
};

struct Options {
  std::vector<std::string> libraries;
  int rounds = 5, ms = 3000, rows = 100000;
  std::vector<Op> ops{Op::Get, Op::Count, Op::Insert};
  std::string setups = "four,busy,two,one";
};

bool parse(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("--")) {
      o.libraries.push_back(a);
      continue;
    }
    if (i + 1 == args.size()) return false;
    const std::string& value = args[++i];
    if (a == "--rounds") {
      o.rounds = std::atoi(value.c_str());
    } else if (a == "--ms") {
      o.ms = std::atoi(value.c_str());
    } else if (a == "--rows") {
      o.rows = std::atoi(value.c_str());
    } else if (a == "--setups") {
      o.setups = value;
    } else if (a == "--ops") {
      o.ops.clear();
      for (std::string_view rest = value; !rest.empty();) {
        const size_t comma = std::min(rest.find(','), rest.size());
        o.ops.push_back(op_named(rest.substr(0, comma)));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
    } else {
      return false;
    }
  }
  return o.libraries.size() >= 2 && o.rounds > 0 && o.ms > 0 && o.rows > 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 4 && args[0] == "one") return run_one(args);
  Options o;
  if (args.empty() || args[0] == "one" || !parse(args, o)) {
    std::fprintf(stderr,
                 "usage: %s LIB_A LIB_B [LIB_C ...] [--rounds N] [--ms M] [--rows R] [--ops get,count,insert] "
                 "[--setups four,busy,two,one]\n       %s one LIB get|count|insert THREADS [ms] [rows]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::vector<nb::CpuSetup> setups = nb::cpu_setups(o.setups);
  if (setups.empty()) return 2;
  std::vector<Case> cases;
  for (size_t s = 0; s < setups.size(); ++s) {
    if (setups[s].name == "four") cases.push_back({s, 1, 1});
    for (int threads : {2, 4, 8}) cases.push_back({s, threads, 1});
    if (setups[s].name == "four") cases.push_back({s, 4, kReadDatabases});
  }
  Rows rows = make_rows(o.rows);
  std::vector<Library> libs;
  for (size_t i = 0; i < o.libraries.size(); ++i) {
    libs.push_back(load(std::string(1, static_cast<char>('A' + i)), o.libraries[i]));
  }
  for (auto& l : libs) prepare(l, rows, kReadDatabases);

  const size_t n_libs = libs.size();
  // figures[op][case][library]
  std::vector<std::vector<std::vector<Figures>>> figures(
      o.ops.size(), std::vector<std::vector<Figures>>(cases.size(), std::vector<Figures>(n_libs)));
  for (int r = 0; r < o.rounds; ++r) {
    for (size_t op = 0; op < o.ops.size(); ++op) {
      std::vector<double> one_thread(n_libs, 0);
      for (size_t c = 0; c < cases.size(); ++c) {
        std::vector<Outcome> out(n_libs);
        for (size_t k = 0; k < n_libs; ++k) {
          const size_t i = (static_cast<size_t>(r) + k + c) % n_libs;  // who goes first alternates
          out[i] = run_case(libs[i], o.ops[op], cases[c], setups[cases[c].setup], rows, o.ms);
        }
        for (size_t i = 0; i < n_libs; ++i) {
          if (cases[c].threads == 1) one_thread[i] = out[i].calls_per_s;
          Figures& f = figures[op][c][i];
          f.rate.push_back(out[i].calls_per_s);
          f.vs_a.push_back(out[i].calls_per_s / out[0].calls_per_s);
          f.vs_b.push_back(out[i].calls_per_s / out[1].calls_per_s);
          if (one_thread[i] > 0) f.vs_one.push_back(out[i].calls_per_s / one_thread[i]);
          f.least_share.push_back(out[i].fairness.least_share);
          f.longest_ms.push_back(out[i].fairness.longest_wait_ms);
          f.longest_vs_a.push_back(out[i].fairness.longest_wait_ms / out[0].fairness.longest_wait_ms);
        }
      }
    }
  }
  std::printf("%d rounds of %d ms, %d rows; medians (least-most of the rounds)\n", o.rounds, o.ms, rows.count);
  for (size_t i = 0; i < n_libs; ++i) std::printf("%s: %s\n", libs[i].name.c_str(), o.libraries[i].c_str());
  std::printf("%-20s %-22s %3s %11s %18s %18s %6s %18s %24s %18s\n", "setup", "case", "lib", "calls/s", "vs A", "vs B",
              "vs 1", "least served", "longest wait ms", "longest vs A");
  for (size_t op = 0; op < o.ops.size(); ++op) {
    std::printf("%s\n", op_name(o.ops[op]));
    for (size_t c = 0; c < cases.size(); ++c) {
      for (size_t i = 0; i < n_libs; ++i) {
        const Figures& f = figures[op][c][i];
        std::printf("%-20s %-22s %3s %11.0f %18s %18s %6s %18s %24s %18s\n", setups[cases[c].setup].label.c_str(),
                    case_label(cases[c]).c_str(), libs[i].name.c_str(), nb::median(f.rate),
                    nb::median_spread(f.vs_a, "%.2f").c_str(), nb::median_spread(f.vs_b, "%.2f").c_str(),
                    nb::median_text(f.vs_one, "%.2f").c_str(), nb::median_spread(f.least_share, "%.2f").c_str(),
                    nb::median_spread(f.longest_ms, "%.2f").c_str(), nb::median_spread(f.longest_vs_a, "%.2f").c_str());
      }
    }
  }
  for (auto& l : libs) finish(l);
  return 0;
}
