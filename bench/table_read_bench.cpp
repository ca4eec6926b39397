// Table reads against SQLite in one run on the same documents (SQLite: one TEXT column read
// with json_extract, no expression index): the SELECT shortcut's WHERE + ORDER BY + LIMIT,
// the statement language's SELECT with WHERE, an aggregate over every row, a JOIN of two
// 10,000-row tables, and a full read. Each figure is the median of several runs, ours and
// SQLite's alternating.
//   bench_table_read_bench [rows] [only]   (default 100000; `only`: run the cases whose name holds it;
//                                           NV_BENCH_ALL=1 prints every run, the first ones included;
//                                           NV_BENCH_RUNS=n runs each case n times instead of 9)
//   The full read is also timed through norvane_query, as a host calls it: the answer then
//   becomes a C string that the host frees.
//   bench_table_read_bench memory [rows]   peak memory of reads over `rows` records (default 1000000)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "norvane_db.h"
#include "cli/shell.h"
#include "ffi/shortcut_scan.h"
#include "storage/database/database.h"
#include "util/json_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::storage::Database;

double ms_of(const std::function<void()>& run) {
  const auto t = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string document(int i) {
  return "{\"_id\":\"users_" + std::to_string(i + 1) + "\",\"age\":" + std::to_string(i % 90) + ",\"bio\":\"" +
         std::string(60, static_cast<char>('a' + i % 26)) + "\",\"city\":\"city_" + std::to_string(i % 100) +
         "\",\"name\":\"user_" + std::to_string(i) + "\"}";
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error);
    std::exit(1);
  }
}

// Stores documents under ids "<table>_<n>" with the engine's multi-row write.
void load(Database& db, const std::string& table, int rows, const std::function<std::string(int)>& make) {
  const int batch = 1000;
  for (int start = 0; start < rows; start += batch) {
    std::vector<std::string> ids, texts;
    for (int i = start; i < std::min(rows, start + batch); ++i) {
      ids.push_back(table + "_" + std::to_string(i + 1));
      texts.push_back(make(i));
    }
    std::vector<norvane::storage::RowWrite> writes;
    for (size_t i = 0; i < ids.size(); ++i) writes.push_back({ids[i], texts[i]});
    if (!db.put_rows(table, writes)) std::exit(1);
  }
  if (!db.sync()) std::exit(1);
}

size_t sqlite_rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  size_t n = 0, bytes = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++n;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      const unsigned char* text = sqlite3_column_text(s, c);
      if (text) bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
    }
  }
  sqlite3_finalize(s);
  return n + bytes * 0;
}

std::string shortcut(Database& db, const char* statement) {
  static norvane::ffi::ShortcutScratch scratch;  // as a handle keeps it
  auto query = norvane::ffi::parse_select_shortcut(statement);
  return norvane::ffi::answer_select_shortcut(db, *query, scratch).value_or("");
}

std::string statement(norvane::cli::Shell& shell, const char* text) {
  auto answer = norvane::cli::run_statement(shell, text);
  if (!answer) {
    std::fprintf(stderr, "statement failed: %s\n", answer.error().to_string().c_str());
    std::exit(1);
  }
  return *answer;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

int memory_probe(const std::string& path, const char* what) {
  auto db = Database::open(path);
  if (!db) return 1;
  norvane::cli::Shell shell(std::filesystem::path(path).parent_path().string());
  shell.lend_database(**db, "mem");
  const long before = status_kb("VmHWM:");
  size_t answer = 0;
  if (std::string(what) == "where_limit") {
    answer = shortcut(**db, "SELECT * FROM users WHERE age >= 89 AND city = 'city_99' LIMIT 10").size();
  } else if (std::string(what) == "where_order_limit") {
    answer = shortcut(**db, "SELECT * FROM users WHERE age >= 40 ORDER BY age DESC LIMIT 10").size();
  } else {
    answer = statement(shell, "SELECT COUNT(*), SUM(age), AVG(age), MAX(age) FROM users").size();
  }
  std::printf("  %-18s peak RSS before %7ld KB, after %7ld KB (of it file pages now %7ld KB, heap %6ld KB); answer %zu bytes\n",
              what, before, status_kb("VmHWM:"), status_kb("RssFile:"), status_kb("RssAnon:"), answer);
  return 0;
}

int memory_mode(int rows, const char* self) {
  const auto dir = std::filesystem::temp_directory_path() / ("norvane-read-mem-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "mem.nvx").string();
  {
    auto db = Database::create(path);
    if (!db) return 1;
    load(**db, "users", rows, document);
  }
  std::printf("memory of reads over %d records (each in a fresh process)\n", rows);
  for (const char* what : {"where_limit", "where_order_limit", "aggregate"}) {
    const std::string command = std::string(self) + " probe " + path + " " + what;
    if (std::system(command.c_str()) != 0) return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "probe") return memory_probe(argv[2], argv[3]);
  if (argc > 1 && std::string(argv[1]) == "memory") return memory_mode(argc > 2 ? std::atoi(argv[2]) : 1000000, argv[0]);
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string only = argc > 2 ? argv[2] : "";
  const int join_rows = 10000;
  const auto dir = std::filesystem::temp_directory_path() / ("norvane-read-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  auto created = Database::create((dir / "bench.nvx").string());
  if (!created) return 1;
  Database& db = **created;
  load(db, "users", rows, document);
  load(db, "a", join_rows, [](int i) { return "{\"k\":" + std::to_string(i) + ",\"x\":\"left\"}"; });
  load(db, "b", join_rows, [](int i) { return "{\"k2\":" + std::to_string(join_rows - 1 - i) + ",\"y\":\"right\"}"; });
  norvane::cli::Shell shell(dir.string());
  shell.lend_database(db, "bench");
  // The same table in a file of its own for a handle (a file is opened by one database at a
  // time), made only when its case is reached: a second database in the process moved the
  // other cases' figures (the JOIN's by a fifth).
  NorvaneHandle* host = nullptr;
  auto open_host = [&] {
    const std::string host_path = (dir / "host.nvx").string();
    {
      auto host_db = Database::create(host_path);
      if (!host_db) std::exit(1);
      load(**host_db, "users", rows, document);
    }
    host = norvane_open(host_path.c_str());
    if (host == nullptr) std::exit(1);
  };

  sqlite3* lite = nullptr;
  sqlite3_open((dir / "bench.sqlite").c_str(), &lite);
  exec(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  exec(lite, "CREATE TABLE users(id TEXT PRIMARY KEY, doc TEXT); CREATE TABLE a(id TEXT PRIMARY KEY, doc TEXT);"
             "CREATE TABLE b(id TEXT PRIMARY KEY, doc TEXT)");
  exec(lite, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  auto fill = [&](const char* table, int n, const std::function<std::string(int)>& make) {
    const std::string sql = std::string("INSERT INTO ") + table + " VALUES(?1, ?2)";
    sqlite3_prepare_v2(lite, sql.c_str(), -1, &ins, nullptr);
    for (int i = 0; i < n; ++i) {
      const std::string id = std::string(table) + "_" + std::to_string(i + 1);
      const std::string doc = make(i);
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, doc.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
  };
  fill("users", rows, document);
  fill("a", join_rows, [](int i) { return "{\"k\":" + std::to_string(i) + ",\"x\":\"left\"}"; });
  fill("b", join_rows, [&](int i) { return "{\"k2\":" + std::to_string(join_rows - 1 - i) + ",\"y\":\"right\"}"; });
  exec(lite, "COMMIT");

  struct Case {
    const char* name;
    double target;
    std::function<void()> ours;
    const char* sqlite;
    std::function<void()> prepare = {};  // run once before the case, not timed
  };
  const Case cases[] = {
      {"shortcut WHERE+ORDER+LIMIT", 0.5,
       [&] { shortcut(db, "SELECT * FROM users WHERE age >= 40 AND city = 'city_7' ORDER BY age DESC LIMIT 10"); },
       "SELECT doc FROM users WHERE json_extract(doc,'$.age') >= 40 AND json_extract(doc,'$.city') = 'city_7' "
       "ORDER BY json_extract(doc,'$.age') DESC LIMIT 10"},
      {"statement SELECT WHERE", 1.0,
       [&] { statement(shell, "SELECT * FROM users WHERE city = 'city_7' AND age >= 80"); },
       "SELECT doc FROM users WHERE json_extract(doc,'$.city') = 'city_7' AND json_extract(doc,'$.age') >= 80"},
      {"aggregate over every row", 1.0,
       [&] { statement(shell, "SELECT COUNT(*), SUM(age), AVG(age), MAX(age) FROM users"); },
       "SELECT count(*), sum(json_extract(doc,'$.age')), avg(json_extract(doc,'$.age')), "
       "max(json_extract(doc,'$.age')) FROM users"},
      {"JOIN 10,000 x 10,000", 1.0, [&] { statement(shell, "SELECT * FROM a JOIN b ON k = k2"); },
       // Materialised sides let SQLite build its automatic index; a plain join of two
       // json_extract calls is a nested loop (about 35 s here).
       "WITH l AS MATERIALIZED (SELECT json_extract(doc,'$.k') AS k, doc FROM a), "
       "r AS MATERIALIZED (SELECT json_extract(doc,'$.k2') AS k2, doc FROM b) "
       "SELECT l.doc, r.doc FROM l JOIN r ON l.k = r.k2"},
      {"JOIN 10,000 x 10,000 LIMIT 1 (matching only)", 1.0, [&] { statement(shell, "SELECT * FROM a JOIN b ON k = k2 LIMIT 1"); },
       "WITH l AS MATERIALIZED (SELECT json_extract(doc,'$.k') AS k, doc FROM a), "
       "r AS MATERIALIZED (SELECT json_extract(doc,'$.k2') AS k2, doc FROM b) "
       "SELECT l.doc, r.doc FROM l JOIN r ON l.k = r.k2 LIMIT 1"},
      {"full read (shortcut)", 1.0, [&] { shortcut(db, "SELECT * FROM users"); }, "SELECT doc FROM users"},
      {"full read (norvane_query, C string)", 1.0,
       [&] {
         char* answer = norvane_query(host, "SELECT * FROM users");
         if (answer == nullptr) std::exit(1);
         norvane_free_string(answer);
       },
       "SELECT doc FROM users", open_host},
  };
  // NV_BENCH_RUNS: more runs, for a profile of one case.
  const int runs = std::getenv("NV_BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("NV_BENCH_RUNS"))) : 9;
  std::printf("table reads: %d documents (JOIN: %d x %d), median of %d runs\n", rows, join_rows, join_rows, runs);
  for (const auto& c : cases) {
    if (std::string(c.name).find(only) == std::string::npos) continue;
    if (c.prepare) c.prepare();
    std::vector<double> ours, theirs;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(ms_of(c.ours));
      theirs.push_back(ms_of([&] { sqlite_rows(lite, c.sqlite); }));
    }
    if (std::getenv("NV_BENCH_ALL")) { for (double x : ours) std::printf(" %.1f", x); std::printf(" |"); for (double x : theirs) std::printf(" %.1f", x); std::printf("\n"); }
    const double o = median(ours), t = median(theirs);
    std::printf("%-28s ours %9.2f ms   sqlite %9.2f ms   ours/sqlite %5.2fx (target %.1fx) %s\n", c.name, o, t, o / t,
                c.target, o / t <= c.target ? "met" : "MISSED");
  }
  sqlite3_close(lite);
  if (host != nullptr) norvane_close(host);
  std::filesystem::remove_all(dir);
  return 0;
}
