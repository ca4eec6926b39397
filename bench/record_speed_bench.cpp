// Inserts and gets through the C interface against SQLite, in one process, rounds
// alternating between the systems. SQLite runs in WAL mode with synchronous=NORMAL and one
// autocommit statement per insert, once on a plain table and once with an FTS5 table
// (porter tokenizer) kept up to date by a trigger, since our inserts always index every
// word of the record.
//   bench_record_speed_bench [runs] [rows]         inserts, p99.9 latency, random gets,
//                                                  sync time, memory and the slowest 1 in 1000
//                                                  inserts' time per insert (default 3, 100000)
//   bench_record_speed_bench scale [runs] [rows]   random gets at 10,000 records and again
//                                                  after growing to `rows` (default 1, 1000000)
//   bench_record_speed_bench ours [rows]           our inserts and gets alone, for a profiler
//   bench_record_speed_bench make DIR [rows]       loads `rows` records (default 1000000) into
//                                                  DIR/ours.nvx and DIR/plain.sqlite and keeps them
//   bench_record_speed_bench open DIR [runs] [gets] [ours|sqlite]
//                                                  opens the kept files and times random gets right
//                                                  after the open and again warm, with page faults
// Pin it to one CPU (taskset -c N) so both sides see the same core.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "documents.h"
#include "norvane_db.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<std::string> documents(int rows, uint32_t seed) {
  static const norvane::bench::SyllableWords words;
  std::mt19937 rng(seed);
  std::vector<std::string> docs;
  docs.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) docs.push_back(norvane::bench::syllable_document(i, words, rng));
  return docs;
}

long anon_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

// One system under test: insert one document, get one record by its insertion number.
struct Subject {
  virtual ~Subject() = default;
  virtual void insert(const std::string& doc) = 0;
  virtual void get(int number) = 0;  // number counts from 1
  virtual bool has(int number) = 0;
  virtual void sync() = 0;
};

class Ours : public Subject {
 public:
  explicit Ours(const fs::path& dir) : handle_(norvane_open((dir / "ours.nvx").c_str())) {
    if (handle_ == nullptr) fail("open");
  }
  ~Ours() override { norvane_close(handle_); }
  void insert(const std::string& doc) override {
    char* id = norvane_insert(handle_, "users", doc.c_str());
    if (id == nullptr) fail("insert");
    norvane_free_string(id);
  }
  void get(int number) override {
    const std::string id = "users_" + std::to_string(number);
    char* record = norvane_get(handle_, "users", id.c_str());
    if (record == nullptr) fail("get");
    norvane_free_string(record);
  }
  bool has(int number) override {
    const std::string id = "users_" + std::to_string(number);
    char* record = norvane_get(handle_, "users", id.c_str());
    const bool found = record != nullptr;
    norvane_free_string(record);
    return found;
  }
  void sync() override { norvane_sync(handle_); }

 private:
  static void fail(const char* what) {
    const char* error = norvane_last_error();
    std::fprintf(stderr, "ours: %s failed: %s\n", what, error ? error : "(no error)");
    std::exit(1);
  }
  NorvaneHandle* handle_;
};

class Lite : public Subject {
 public:
  Lite(const fs::path& dir, bool fts, bool existing = false) {
    if (sqlite3_open((dir / (fts ? "fts.sqlite" : "plain.sqlite")).c_str(), &db_) != SQLITE_OK) fail();
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    if (!existing) exec("CREATE TABLE users(id TEXT PRIMARY KEY, doc TEXT)");
    if (fts && !existing) {
      exec("CREATE VIRTUAL TABLE users_fts USING fts5(doc, tokenize='porter')");
      exec("CREATE TRIGGER users_words AFTER INSERT ON users BEGIN "
           "INSERT INTO users_fts(rowid, doc) VALUES (new.rowid, new.doc); END");
    }
    prepare("INSERT INTO users VALUES(?1, ?2)", &insert_);
    prepare("SELECT doc FROM users WHERE id = ?1", &get_);
  }
  ~Lite() override {
    sqlite3_finalize(insert_);
    sqlite3_finalize(get_);
    sqlite3_close(db_);
  }
  void insert(const std::string& doc) override {
    const std::string id = "users_" + std::to_string(++count_);
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert_, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail();
    sqlite3_reset(insert_);
  }
  void get(int number) override {
    const std::string id = "users_" + std::to_string(number);
    sqlite3_bind_text(get_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(get_) != SQLITE_ROW) fail();
    // A copy the caller owns, as our get hands out.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(get_, 0));
    char* copy = strdup(text);
    std::free(copy);
    sqlite3_reset(get_);
  }
  bool has(int number) override {
    const std::string id = "users_" + std::to_string(number);
    sqlite3_bind_text(get_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    const bool found = sqlite3_step(get_) == SQLITE_ROW;
    sqlite3_reset(get_);
    return found;
  }
  void sync() override { exec("PRAGMA wal_checkpoint(PASSIVE)"); }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }
  void prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) != SQLITE_OK) fail();
  }
  void fail() {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
    std::exit(1);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  int count_ = 0;
};

struct Round {
  double inserts_per_s = 0;
  double p999_us = 0;
  double max_us = 0;
  double gets_per_s = 0;
  double sync_ms = 0;
  double anon_mib = 0;
  double slowest_share_us = 0;  // the slowest 1 in 1000 inserts' time, per insert of the round
};

// Page faults of this process so far: (minor, major).
std::pair<long, long> page_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_minflt, usage.ru_majflt};
}

double gets_per_second(Subject& s, int known, int gets, uint32_t seed) {
  std::mt19937 pick(seed);
  const auto t = Clock::now();
  for (int i = 0; i < gets; ++i) s.get(static_cast<int>(pick() % static_cast<uint32_t>(known)) + 1);
  return gets / seconds_since(t);
}

Round insert_round(Subject& s, const std::vector<std::string>& docs, long anon_before) {
  Round r;
  std::vector<double> latency_us;
  latency_us.reserve(docs.size());
  const auto start = Clock::now();
  for (const auto& d : docs) {
    const auto t = Clock::now();
    s.insert(d);
    latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  r.inserts_per_s = static_cast<double>(docs.size()) / seconds_since(start);
  r.anon_mib = static_cast<double>(anon_rss_kib() - anon_before) / 1024.0;
  std::sort(latency_us.begin(), latency_us.end());
  r.p999_us = latency_us[static_cast<size_t>(std::ceil(0.999 * static_cast<double>(latency_us.size()))) - 1];
  r.max_us = latency_us.back();
  // Ours syncs (and flushes its pages) once every 1000 writes; the slowest 1 in 1000 inserts
  // are those, so their time spread over the round is what the syncs cost each insert.
  const size_t slowest = (latency_us.size() + 999) / 1000;
  double slowest_total = 0;
  for (size_t i = latency_us.size() - slowest; i < latency_us.size(); ++i) slowest_total += latency_us[i];
  r.slowest_share_us = slowest_total / static_cast<double>(latency_us.size());
  return r;
}

// One figure per system and run, printed with the median over the runs.
struct Table {
  std::vector<std::string> systems;
  std::vector<std::vector<Round>> rounds;  // [system][run]

  double med(size_t system, double Round::*field) const {
    std::vector<double> v;
    for (const auto& r : rounds[system]) v.push_back(r.*field);
    return median(v);
  }
  // Median over the runs of ours/theirs (or theirs/ours when lower is better), each run's
  // figures taken from the same run.
  double ratio(size_t theirs, double Round::*field, bool higher_is_better) const {
    std::vector<double> v;
    for (size_t i = 0; i < rounds[0].size(); ++i) {
      const double a = rounds[0][i].*field, b = rounds[theirs][i].*field;
      v.push_back(higher_is_better ? a / b : b / a);
    }
    return median(v);
  }
};

void speed(int runs, int rows) {
  const auto docs = documents(rows, 7);
  const fs::path base = fs::temp_directory_path() / ("norvane-record-speed-" + std::to_string(::getpid()));
  Table table;
  table.systems = {"ours", "sqlite", "sqlite+fts5"};
  table.rounds.resize(3);
  for (int run = 0; run < runs; ++run) {
    for (int k = 0; k < 3; ++k) {
      const size_t system = static_cast<size_t>((run + k) % 3);  // a different one goes first each run
      const fs::path dir = base / std::to_string(run * 3 + k);
      fs::create_directories(dir);
      const long anon_before = anon_rss_kib();
      Round r;
      {
        std::unique_ptr<Subject> s;
        if (system == 0) s = std::make_unique<Ours>(dir);
        else s = std::make_unique<Lite>(dir, system == 2);
        r = insert_round(*s, docs, anon_before);
        const auto t = Clock::now();
        s->sync();
        r.sync_ms = seconds_since(t) * 1000;
        r.gets_per_s = gets_per_second(*s, rows, rows, 11 + static_cast<uint32_t>(run));
      }
      fs::remove_all(dir);
      std::printf("run %d %-12s inserts %9.0f/s  p99.9 %8.1f us  max %9.1f us  gets %9.0f/s  sync %7.2f ms  anon +%.1f MiB  slowest 0.1%% %.1f us/insert\n",
                  run, table.systems[system].c_str(), r.inserts_per_s, r.p999_us, r.max_us, r.gets_per_s, r.sync_ms,
                  r.anon_mib, r.slowest_share_us);
      std::fflush(stdout);
      table.rounds[system].push_back(r);
    }
  }
  fs::remove_all(base);
  std::printf("\n%d records, median of %d runs\n", rows, runs);
  std::printf("%-12s %12s %12s %12s %12s %10s\n", "", "inserts/s", "p99.9 us", "gets/s", "sync ms", "anon MiB");
  for (size_t s = 0; s < 3; ++s) {
    std::printf("%-12s %12.0f %12.1f %12.0f %12.2f %10.1f\n", table.systems[s].c_str(), table.med(s, &Round::inserts_per_s),
                table.med(s, &Round::p999_us), table.med(s, &Round::gets_per_s), table.med(s, &Round::sync_ms),
                table.med(s, &Round::anon_mib));
  }
  std::printf("inserts: %.2fx sqlite (target 1x), %.2fx sqlite+fts5 (target 3x)\n",
              table.ratio(1, &Round::inserts_per_s, true), table.ratio(2, &Round::inserts_per_s, true));
  std::printf("gets: %.2fx sqlite (target 2x)\n", table.ratio(1, &Round::gets_per_s, true));
  std::printf("insert p99.9: %.2fx sqlite's, %.2fx sqlite+fts5's (target at most 2x)\n",
              1 / table.ratio(1, &Round::p999_us, false), 1 / table.ratio(2, &Round::p999_us, false));
}

void scale(int runs, int rows) {
  const int small = 10'000;
  const int gets = 100'000;
  const auto docs = documents(rows, 9);
  const fs::path base = fs::temp_directory_path() / ("norvane-record-scale-" + std::to_string(::getpid()));
  std::vector<double> ours_ratio, lite_ratio;
  for (int run = 0; run < runs; ++run) {
    for (int system = 0; system < 2; ++system) {
      const fs::path dir = base / std::to_string(run * 2 + system);
      fs::create_directories(dir);
      double at_small = 0, at_large = 0, insert_rate = 0;
      {
        std::unique_ptr<Subject> s;
        if (system == 0) s = std::make_unique<Ours>(dir);
        else s = std::make_unique<Lite>(dir, false);
        for (int i = 0; i < small; ++i) s->insert(docs[static_cast<size_t>(i)]);
        s->sync();
        at_small = gets_per_second(*s, small, gets, 5);
        const auto t = Clock::now();
        for (int i = small; i < rows; ++i) s->insert(docs[static_cast<size_t>(i)]);
        insert_rate = (rows - small) / seconds_since(t);
        s->sync();
        const auto faults_before = page_faults();
        at_large = gets_per_second(*s, rows, gets, 5);
        const auto faults_after = page_faults();
        std::printf("run %d %-7s page faults during the gets at %d: %ld minor, %ld major\n", run,
                    system == 0 ? "ours" : "sqlite", rows, faults_after.first - faults_before.first,
                    faults_after.second - faults_before.second);
      }
      fs::remove_all(dir);
      std::printf("run %d %-7s gets/s at %d: %9.0f  at %d: %9.0f  ratio %.2f  (inserts %d..%d: %.0f/s)\n", run,
                  system == 0 ? "ours" : "sqlite", small, at_small, rows, at_large, at_large / at_small, small, rows,
                  insert_rate);
      std::fflush(stdout);
      (system == 0 ? ours_ratio : lite_ratio).push_back(at_large / at_small);
    }
  }
  fs::remove_all(base);
  std::printf("gets at %d / gets at %d: ours %.2f (target 0.7), sqlite %.2f\n", rows, small, median(ours_ratio),
              median(lite_ratio));
}

void ours_alone(int rows) {
  const auto docs = documents(rows, 7);
  const fs::path dir = fs::temp_directory_path() / ("norvane-record-alone-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto t = Clock::now();
  {
    Ours s(dir);
    const Round r = insert_round(s, docs, anon_rss_kib());
    const double gets = gets_per_second(s, rows, rows, 11);
    std::printf("ours: inserts %.0f/s  p99.9 %.1f us  gets %.0f/s\n", r.inserts_per_s, r.p999_us, gets);
    t = Clock::now();
  }
  std::printf("close: %.1f ms\n", seconds_since(t) * 1000);
  fs::remove_all(dir);
}

// Loads the same documents as `scale` into both systems and keeps the files, so that the
// gets on a large file can be measured and profiled without a load each time.
void make_files(const fs::path& dir, int rows) {
  const auto docs = documents(rows, 9);
  fs::create_directories(dir);
  for (int system = 0; system < 2; ++system) {
    const auto t = Clock::now();
    {
      std::unique_ptr<Subject> s;
      if (system == 0) s = std::make_unique<Ours>(dir);
      else s = std::make_unique<Lite>(dir, false);
      for (int i = 0; i < rows; ++i) {
        s->insert(docs[static_cast<size_t>(i)]);
        if ((i + 1) % 100'000 == 0) {
          std::printf("%-7s %d records, %.0f s\n", system == 0 ? "ours" : "sqlite", i + 1, seconds_since(t));
          std::fflush(stdout);
        }
      }
      s->sync();
    }
    std::printf("%-7s loaded %d records in %.0f s\n", system == 0 ? "ours" : "sqlite", rows, seconds_since(t));
    std::fflush(stdout);
  }
}

// Counts records by probing ids upward from 1 in steps, then bisecting: the kept files
// do not say how many records they hold.
int count_records(Subject& s) {
  auto has = [&s](int n) { return s.has(n); };
  int low = 0, high = 1;
  while (has(high)) {
    low = high;
    high *= 2;
  }
  while (high - low > 1) {
    const int mid = low + (high - low) / 2;
    (has(mid) ? low : high) = mid;
  }
  return low;
}

// Opens the kept files and times random gets at once (the mapping and the OS cache as the
// open left them) and again warm, with the page faults of each phase and of the open.
void open_files(const fs::path& dir, int runs, int gets, const std::string& only) {
  for (int run = 0; run < runs; ++run) {
    for (int k = 0; k < 2; ++k) {
      const int system = (run + k) % 2;  // a different one goes first each run
      const char* name = system == 0 ? "ours" : "sqlite";
      if (!only.empty() && only != name) continue;
      auto faults = page_faults();
      auto t = Clock::now();
      std::unique_ptr<Subject> s;
      if (system == 0) s = std::make_unique<Ours>(dir);
      else s = std::make_unique<Lite>(dir, false, true);
      const double open_ms = seconds_since(t) * 1000;
      auto after = page_faults();
      std::printf("run %d %-7s open %8.1f ms  faults %ld minor %ld major\n", run, name, open_ms,
                  after.first - faults.first, after.second - faults.second);
      const int rows = count_records(*s);
      for (const char* phase : {"first", "warm"}) {
        faults = page_faults();
        const double rate = gets_per_second(*s, rows, gets, 5);
        after = page_faults();
        std::printf("run %d %-7s %-5s %d gets over %d records: %9.0f/s  faults %ld minor %ld major\n", run, name,
                    phase, gets, rows, rate, after.first - faults.first, after.second - faults.second);
      }
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "make") {
    make_files(args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : 1'000'000);
    return 0;
  }
  if (args.size() >= 2 && args[0] == "open") {
    open_files(args[1], args.size() > 2 ? std::atoi(args[2].c_str()) : 3,
               args.size() > 3 ? std::atoi(args[3].c_str()) : 100'000, args.size() > 4 ? args[4] : "");
    return 0;
  }
  const bool scaling = !args.empty() && args[0] == "scale";
  const bool alone = !args.empty() && args[0] == "ours";
  if (scaling || alone) args.erase(args.begin());
  if (alone) {
    ours_alone(args.empty() ? 100'000 : std::atoi(args[0].c_str()));
    return 0;
  }
  const int runs = args.size() > 0 ? std::atoi(args[0].c_str()) : (scaling ? 1 : 3);
  const int rows = args.size() > 1 ? std::atoi(args[1].c_str()) : (scaling ? 1'000'000 : 100'000);
  if (runs <= 0 || rows <= 10'000) {
    std::fprintf(stderr, "usage: bench_record_speed_bench [scale] [runs] [rows > 10000]\n");
    return 2;
  }
  if (scaling) scale(runs, rows);
  else speed(runs, rows);
  return 0;
}
