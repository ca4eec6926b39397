// Statement-language benchmarks against SQLite on the same data (native columns there,
// JSON records here):
//   - SELECT with WHERE, ORDER BY and LIMIT over 10,000 rows;
//   - an equality JOIN of 10,000 x 10,000 rows (one match per row), all rows returned;
//   - COUNT/SUM/AVG over 100,000 rows.
// Each Norvane figure is the whole statement: parse, table reads, evaluation and the
// rendered answer text. Each SQLite figure prepares the statement and steps through every
// result row, reading each column as text.
//
// The *_Executor figures time the statement language's own work on rows already read
// (WHERE, ORDER BY, LIMIT, join, aggregates and the rendered table), without the storage
// engine's table reads that `Database::query` performs on every statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cli/order.h"
#include "cli/shell.h"
#include "cli/table_view.h"
#include "cli/where.h"
#include "query/aggregation.h"
#include "query/join.h"
#include "storage/database/database.h"

namespace {

using norvane::storage::Database;

constexpr int kSelectRows = 10'000;
constexpr int kJoinRows = 10'000;
constexpr int kAggregateRows = 100'000;

// mkdtemp swaps the trailing XXXXXX for a unique name in place, so the string becomes the new
// folder's path; both the Norvane database and the SQLite file live there.
std::string temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-stmt-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Loads the same rows into both engines once: JSON records through Database::insert, and matching
// INSERTs into SQLite, where the id column holds "<table>_<i+1>" beside the row's values.
struct Fixture {
  std::string dir = temp_dir();
  std::unique_ptr<Database> db;
  sqlite3* lite = nullptr;

  Fixture() {
    auto created = Database::create(dir + "/bench.nvx");
    if (!created) std::abort();
    db = std::move(*created);
    db->set_sync_mode(2);  // explicit syncs only while loading
    if (sqlite3_open((dir + "/bench.sqlite").c_str(), &lite) != SQLITE_OK) std::abort();
    // WAL with synchronous=NORMAL keeps SQLite from forcing the disk on every commit.
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    exec("CREATE TABLE people(id TEXT, name TEXT, age INTEGER, score REAL, city TEXT);"
         "CREATE TABLE users(id TEXT, uid INTEGER, name TEXT);"
         "CREATE TABLE orders(id TEXT, user_id INTEGER, item TEXT, price REAL);"
         "CREATE TABLE sales(id TEXT, amount REAL, region TEXT);");
    // One transaction around all SQLite inserts, so the 120,000 INSERTs commit once instead of
    // each on its own.
    exec("BEGIN");
    static const char* kCities[] = {"Oslo", "Rome", "Lima", "Kyiv", "Pune"};
    for (int i = 0; i < kSelectRows; ++i) {
      // Ages run from 18 to 77 in a scattered order: i=1 gives 18 + 7919 % 60 = 18 + 59 = 77, and
      // i=2 gives 18 + 58 = 76.
      const int age = 18 + (i * 7919) % 60;
      // Scores fall in 0.00..999.99, e.g. i=1 gives 104729 % 100000 / 100 = 1047.29.
      const double score = static_cast<double>((i * 104729) % 100000) / 100.0;
      const std::string name = "person" + std::to_string(i);
      // Cities cycle through the five names, so "Rome" is every fifth row.
      const char* city = kCities[i % 5];
      put("people", {{"name", name}, {"age", age}, {"score", score}, {"city", city}});
      exec("INSERT INTO people VALUES('people_" + std::to_string(i + 1) + "','" + name + "'," + std::to_string(age) +
           "," + std::to_string(score) + ",'" + city + "')");
    }
    for (int i = 0; i < kJoinRows; ++i) {
      const std::string name = "user" + std::to_string(i);
      put("users", {{"uid", i}, {"name", name}});
      exec("INSERT INTO users VALUES('users_" + std::to_string(i + 1) + "'," + std::to_string(i) + ",'" + name + "')");
      // Because 7 and 10,000 share no factor, i*7 % 10,000 hits each uid exactly once, which gives
      // one order per user. For example, i=1429 gives 10003 % 10000 = 3.
      const int user = (i * 7) % kJoinRows;
      const double price = static_cast<double>(i % 1000) / 10.0;
      put("orders", {{"user_id", user}, {"item", "item" + std::to_string(i)}, {"price", price}});
      exec("INSERT INTO orders VALUES('orders_" + std::to_string(i + 1) + "'," + std::to_string(user) + ",'item" +
           std::to_string(i) + "'," + std::to_string(price) + ")");
    }
    for (int i = 0; i < kAggregateRows; ++i) {
      // Amounts fall in 0.00..99.99 and repeat every 10,000 rows.
      const double amount = static_cast<double>((i * 31) % 10000) / 100.0;
      const char* region = kCities[i % 5];
      put("sales", {{"amount", amount}, {"region", region}});
      exec("INSERT INTO sales VALUES('sales_" + std::to_string(i + 1) + "'," + std::to_string(amount) + ",'" +
           region + "')");
    }
    exec("COMMIT");
    // With sync mode 2 nothing is forced during the load, so one sync here makes the loaded data
    // durable before any timing.
    if (!db->sync()) std::abort();
  }
  // SQLite is closed and the database released before their folder is removed.
  ~Fixture() {
    sqlite3_close(lite);
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void put(const char* table, const nlohmann::json& record) {
    if (!db->insert(table, record)) std::abort();
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", error);
      std::abort();
    }
  }
};

// A function-local static, so the load happens once, on the first benchmark that calls this. Every
// benchmark calls it before its timed loop, which keeps loading out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times the whole statement per iteration. The first failure marks the benchmark as skipped with
// the engine's message. answer_bytes reports the size of the last answer text.
void run_norvane(benchmark::State& state, const char* statement) {
  Fixture& f = fixture();
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = norvane::cli::run_statement_on(*f.db, f.dir, "bench", statement);
    if (!answer) {
      state.SkipWithError(answer.error().to_string().c_str());
      return;
    }
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Preparation sits inside the loop, so it is timed like Norvane's parse. sqlite3_column_text makes
// SQLite produce each value as text, the counterpart of Norvane's rendered answer.
void run_sqlite(benchmark::State& state, const char* sql) {
  Fixture& f = fixture();
  int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(f.lite, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    rows = 0;
    size_t text_bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        text_bytes += text ? static_cast<size_t>(sqlite3_column_bytes(stmt, c)) : 0;
      }
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(text_bytes);
  }
  // rows is reset each iteration, so the counter shows one statement's row count.
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_Select_Norvane(benchmark::State& state) {
  run_norvane(state, "SELECT * FROM people WHERE age > 40 AND city != 'Rome' ORDER BY score DESC LIMIT 20");
}
void BM_Select_SQLite(benchmark::State& state) {
  run_sqlite(state, "SELECT * FROM people WHERE age > 40 AND city != 'Rome' ORDER BY score DESC LIMIT 20");
}
void BM_Join_Norvane(benchmark::State& state) {
  run_norvane(state, "SELECT * FROM users JOIN orders ON uid = user_id");
}
void BM_Join_SQLite(benchmark::State& state) {
  // The ORDER BY on rowid returns joined rows in users' then orders' insertion order.
  run_sqlite(state, "SELECT * FROM users JOIN orders ON users.uid = orders.user_id ORDER BY users.rowid, orders.rowid");
}
void BM_Aggregate_Norvane(benchmark::State& state) {
  run_norvane(state, "SELECT COUNT(*), SUM(amount), AVG(amount), MAX(amount) FROM sales");
}
void BM_Aggregate_SQLite(benchmark::State& state) {
  run_sqlite(state, "SELECT COUNT(*), SUM(amount), AVG(amount), MAX(amount) FROM sales");
}

// Reads every record of a table through the storage engine; an error aborts the run. Callers do
// this once, outside the timed loop.
std::vector<nlohmann::json> table_rows(const char* table) {
  auto rows = fixture().db->query(table);
  if (!rows) std::abort();
  return std::move(*rows);
}

void BM_Select_Executor(benchmark::State& state) {
  const auto people = table_rows("people");
  using norvane::cli::CompareOp;
  // The same condition as the SELECT statements' WHERE age > 40 AND city != 'Rome', built
  // directly. The ages are given as doubles.
  const norvane::cli::WhereClause clause{
      {{"age", CompareOp::Greater, 40.0}, {"city", CompareOp::NotEqual, "Rome"}}, {norvane::cli::LogicalOp::And}};
  for (auto _ : state) {
    state.PauseTiming();
    auto input = people;  // filter_rows takes its rows over, as the executor hands them on
    state.ResumeTiming();
    auto rows = norvane::cli::filter_rows(std::move(input), clause);
    norvane::cli::sort_rows(rows, norvane::cli::SortSpec::descending("score"));
    // Stands in for LIMIT 20 after the descending sort by score.
    if (rows.size() > 20) rows.resize(20);
    auto text = norvane::cli::render_table(norvane::cli::TableView::from_records(rows));
    benchmark::DoNotOptimize(text);
  }
}
void BM_Join_Executor(benchmark::State& state) {
  const auto users = table_rows("users");
  const auto orders = table_rows("orders");
  for (auto _ : state) {
    state.PauseTiming();
    auto left = users;  // join_rows takes both lists over
    auto right = orders;
    state.ResumeTiming();
    // Keys "uid" and "user_id" match the statement's ON uid = user_id.
    auto rows = norvane::query::join_rows(std::move(left), std::move(right),
                                          norvane::query::JoinKeys::make("uid", "user_id"));
    auto text = norvane::cli::render_table(norvane::cli::TableView::from_records(rows));
    benchmark::DoNotOptimize(text);
  }
}
void BM_Aggregate_Executor(benchmark::State& state) {
  const auto sales = table_rows("sales");
  const std::vector<std::string> columns{"COUNT(*)", "SUM(amount)", "AVG(amount)", "MAX(amount)"};
  for (auto _ : state) {
    // No paused copy here: sales is passed as the const vector read before the loop.
    auto rows = norvane::query::aggregate_rows(columns, sales);
    auto text = norvane::cli::render_table(norvane::cli::TableView::from_records(rows));
    benchmark::DoNotOptimize(text);
  }
}

// All figures are reported in milliseconds.
BENCHMARK(BM_Select_Norvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Join_Norvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Join_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aggregate_Norvane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aggregate_SQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select_Executor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Join_Executor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Aggregate_Executor)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs every registered benchmark. The shared Fixture is destroyed at exit
// like any static, which removes its temporary folder.
BENCHMARK_MAIN();
