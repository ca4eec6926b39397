// Records through the C interface against SQLite, in one run on one machine:
// inserts (one autocommit statement per record in SQLite, WAL, synchronous=NORMAL),
// random gets by id, a SELECT with WHERE, ORDER BY and LIMIT over every record (SQLite:
// json_extract, no index), and one-word searches (SQLite: FTS5 with the porter tokenizer).
//   bench_records_bench [rows]   (default 100000; NORVANE_BENCH_ROWS also sets it)
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "documents.h"
#include "norvane_db.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts the elapsed steady-clock time to fractional seconds, which every rate and average below
// is divided by or scaled from.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error);
    std::exit(1);
  }
}

void report(const char* what, double ours, double theirs, const char* unit, bool higher_is_better) {
  // The ratio is inverted when lower is better, so a value above 1 always favours ours: a SELECT
  // at 2 ms for ours against 6 ms for SQLite prints 3.00x.
  const double ratio = higher_is_better ? ours / theirs : theirs / ours;
  std::printf("%-28s ours %12.1f %s   sqlite %12.1f %s   ours/sqlite %.2fx\n", what, ours, unit, theirs, unit, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000;
  if (const char* env = std::getenv("NORVANE_BENCH_ROWS")) rows = std::atoi(env);
  // A command-line count takes precedence over NORVANE_BENCH_ROWS, which in turn replaces the
  // default.
  if (argc > 1) rows = std::atoi(argv[1]);
  // The process id in the folder name keeps simultaneous runs apart; the whole folder is removed
  // at the end.
  const auto dir = std::filesystem::temp_directory_path() / ("norvane-records-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The fixed seed gives the same documents on every run, and both engines store this one vector.
  std::mt19937 rng(7);
  std::vector<std::string> docs;
  for (int i = 0; i < rows; ++i) docs.push_back(norvane::bench::records_document(i, rng));

  // ---- ours
  NorvaneHandle* h = norvane_open((dir / "bench.nvx").c_str());
  auto t = Clock::now();
  std::vector<std::string> ids;
  for (const auto& d : docs) {
    // The returned ids are kept so that the gets below can ask for records that exist; each
    // returned string is copied before it is freed.
    char* id = norvane_insert(h, "users", d.c_str());
    ids.emplace_back(id);
    norvane_free_string(id);
  }
  // The rate is records over seconds: 100000 inserts in 2.0 s give 50000/s.
  const double our_insert = rows / seconds_since(t);
  std::mt19937 pick(11);
  t = Clock::now();
  // Each get picks a position from a generator seeded with 11; SQLite reseeds the same generator,
  // so it draws the same sequence of positions.
  for (int i = 0; i < rows; ++i) norvane_free_string(norvane_get(h, "users", ids[pick() % rows].c_str()));
  const double our_get = rows / seconds_since(t);
  t = Clock::now();
  for (int i = 0; i < 5; ++i) {
    norvane_free_string(norvane_query(h, "SELECT * FROM users WHERE age >= 40 AND city = 'city_7' ORDER BY age DESC LIMIT 10"));
  }
  // The average of five runs in milliseconds: 0.05 s in total gives 10 ms per query.
  const double our_select = seconds_since(t) / 5 * 1000;
  t = Clock::now();
  // The search cycles through the 16 words, so with 200 searches the first 8 words are searched 13
  // times and the rest 12 times.
  for (int i = 0; i < 200; ++i) norvane_free_string(norvane_search(h, nullptr, norvane::bench::kRecordWords[i % 16]));
  const double our_search = 200 / seconds_since(t);
  norvane_close(h);

  // ---- SQLite
  sqlite3* db = nullptr;
  sqlite3_open((dir / "bench.sqlite").c_str(), &db);
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  exec(db, "CREATE TABLE users(id TEXT PRIMARY KEY, doc TEXT)");
  exec(db, "CREATE VIRTUAL TABLE users_fts USING fts5(doc, tokenize='porter')");
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* fts = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO users VALUES(?1, ?2)", -1, &ins, nullptr);
  // The FTS row gets rowid i+1, the same number that ends the record's id in the users table.
  sqlite3_prepare_v2(db, "INSERT INTO users_fts(rowid, doc) VALUES(?1, ?2)", -1, &fts, nullptr);
  t = Clock::now();
  for (int i = 0; i < rows; ++i) {
    const std::string id = "users_" + std::to_string(i + 1);
    // The two inserts of one record share a transaction, so each record costs one commit.
    exec(db, "BEGIN");
    // SQLITE_TRANSIENT makes SQLite copy the id, which is a loop-local string. The documents can
    // be bound with SQLITE_STATIC because the vector outlives every statement.
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, docs[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
    sqlite3_bind_int(fts, 1, i + 1);
    sqlite3_bind_text(fts, 2, docs[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_step(fts);
    sqlite3_reset(fts);
    exec(db, "COMMIT");
  }
  const double lite_insert = rows / seconds_since(t);
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, "SELECT doc FROM users WHERE id = ?1", -1, &get, nullptr);
  pick.seed(11);
  t = Clock::now();
  for (int i = 0; i < rows; ++i) {
    // Position n maps to id users_(n+1), matching the ids written by the insert loop.
    const std::string id = "users_" + std::to_string(pick() % rows + 1);
    sqlite3_bind_text(get, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // The column text is read so the row's value is actually produced; the result itself is
    // discarded.
    if (sqlite3_step(get) == SQLITE_ROW) (void)sqlite3_column_text(get, 0);
    sqlite3_reset(get);
  }
  const double lite_get = rows / seconds_since(t);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT doc FROM users WHERE json_extract(doc,'$.age') >= 40 AND json_extract(doc,'$.city') = "
                     "'city_7' ORDER BY json_extract(doc,'$.age') DESC LIMIT 10",
                     -1, &select, nullptr);
  t = Clock::now();
  for (int i = 0; i < 5; ++i) {
    while (sqlite3_step(select) == SQLITE_ROW) (void)sqlite3_column_text(select, 0);
    // The reset lets the same prepared statement run again in the next pass.
    sqlite3_reset(select);
  }
  const double lite_select = seconds_since(t) / 5 * 1000;
  sqlite3_stmt* match = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM users_fts WHERE users_fts MATCH ?1 ORDER BY rank", -1, &match, nullptr);
  t = Clock::now();
  for (int i = 0; i < 200; ++i) {
    sqlite3_bind_text(match, 1, norvane::bench::kRecordWords[i % 16], -1, SQLITE_STATIC);
    while (sqlite3_step(match) == SQLITE_ROW) (void)sqlite3_column_int64(match, 0);
    sqlite3_reset(match);
  }
  const double lite_search = 200 / seconds_since(t);
  // All statements are finalized before sqlite3_close, which otherwise refuses to close a
  // connection that still has unfinalized statements.
  for (auto* s : {ins, fts, get, select, match}) sqlite3_finalize(s);
  sqlite3_close(db);

  std::printf("records: %d documents\n", rows);
  report("inserts/s", our_insert, lite_insert, "/s", true);
  report("gets/s", our_get, lite_get, "/s", true);
  report("SELECT WHERE/ORDER/LIMIT ms", our_select, lite_select, "ms", false);
  report("one-word searches/s", our_search, lite_search, "/s", true);
  std::filesystem::remove_all(dir);
  return 0;
}
