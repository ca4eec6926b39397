// Time-series store against SQLite, in one run:
//   1. 1,000,000 measurements of one series, one call per point, through the store and
//      through norvane_insert_measurement (SQLite: one prepared INSERT per point into a
//      table indexed on the timestamp, all in one transaction, WAL, synchronous=NORMAL);
//      every side ends with its data handed to the operating system (our flush, SQLite's
//      COMMIT);
//   2. 100 AVG aggregations, each over one hour in 60-second windows (SQLite: GROUP BY
//      window over the indexed range).
// The sides take turns in chunks so that all see the same machine load.
// Usage: bench_timeseries_bench [points]   (default 1000000)
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "norvane_db.h"
#include "timeseries/timeseries_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::timeseries::AggregationQuery;
using norvane::timeseries::Measurement;
using norvane::timeseries::TimeSeriesStore;
using norvane::timeseries::WindowAggregation;

// Inserts the same series into three systems and times each: the time-series store directly,
// SQLite, and the store's C interface fed one JSON text per point. main drives them in the same
// 50,000-point chunks, taking turns, and only the last chunk ends with a flush, sync or COMMIT, so
// that cost falls inside the timed inserts. It then runs 100 one-hour AVG aggregations in five
// alternating slices on the store and SQLite. The exit code reports whether both returned the same
// first aggregation. Timestamps are nanoseconds: kBase is 1.7e18, well inside int64, and a million
// points add only 1e15.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kBase = 1'700'000'000 * kSecond;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check(int rc, sqlite3* db, const char* what) {
  // sqlite3_step reports success as SQLITE_DONE or SQLITE_ROW, so both count as success alongside
  // SQLITE_OK; any other code ends the run.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// This is a sine with period 2π·300, about 1,885 points, so values stay within [25, 75] and every
// hourly window averages different data.
double value_at(int64_t i) { return 50.0 + 25.0 * std::sin(static_cast<double>(i) / 300.0); }

struct Figures {
  double insert_seconds = 0;
  double aggregate_seconds = 0;
  double first_avg = 0;
  size_t first_rows = 0;
};

class StoreRun {
 public:
  explicit StoreRun(const std::filesystem::path& dir) : store_(dir / "_timeseries") {
    store_.load_definitions();
    // This runs on a fresh directory, so a create that fails means the store itself failed, and
    // the run stops.
    if (!store_.create("cpu", "0")) std::exit(1);
  }
  void insert(int64_t from, int64_t to, bool last) {
    const auto start = Clock::now();
    for (int64_t i = from; i < to; ++i) {
      Measurement m;
      m.timestamp_ns = kBase + i * kSecond;
      m.numbers.emplace_back("value", value_at(i));
      m.texts.emplace_back("host", "server-1");
      if (auto ok = store_.insert_measurement("cpu", std::move(m)); !ok) {
        std::fprintf(stderr, "insert failed: %s\n", ok.error().c_str());
        std::exit(1);
      }
    }
    // Only the chunk that reaches the end flushes. The timing adds up across chunks, so
    // insert_seconds covers every point plus one flush.
    if (last) (void)store_.flush();
    figures.insert_seconds += seconds_since(start);
  }
  void aggregate(const std::vector<int64_t>& hours) {
    const auto start = Clock::now();
    for (size_t q = 0; q < hours.size(); ++q) {
      // The range is [hour, hour + 3600 s) in 60 s windows, which gives at most 60 rows.
      const AggregationQuery query{"cpu", "value", std::nullopt, hours[q], hours[q] + 3600 * kSecond, 60 * kSecond,
                                   WindowAggregation::Avg};
      const auto rows = store_.aggregate(query);
      // The first query of every call overwrites first_rows and first_avg. After the five slices
      // they describe hours[80], and SqliteRun does the same, so the two can be compared.
      if (q == 0) {
        figures.first_rows = rows.size();
        figures.first_avg = rows.empty() ? 0 : rows[0].value;
      }
    }
    figures.aggregate_seconds += seconds_since(start);
  }
  Figures figures;

 private:
  TimeSeriesStore store_;
};

// The same inserts as a host makes them: a JSON object per point through the C interface.
class ExportRun {
 public:
  explicit ExportRun(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    handle_ = norvane_open((dir / "bench.nvx").string().c_str());
    if (handle_ == nullptr || norvane_create_timeseries(handle_, "cpu", 0) != 0) std::exit(1);
  }
  ~ExportRun() { norvane_close(handle_); }
  void insert(int64_t from, int64_t to, bool last) {
    const auto start = Clock::now();
    char text[128];
    for (int64_t i = from; i < to; ++i) {
      // ts is written in whole seconds, kBase / kSecond + i. %.17g keeps enough digits that the
      // double reads back exactly.
      std::snprintf(text, sizeof text, "{\"ts\":%lld,\"value\":%.17g,\"host\":\"server-1\"}",
                    static_cast<long long>(1'700'000'000 + i), value_at(i));
      if (norvane_insert_measurement(handle_, "cpu", text) != 0) {
        std::fprintf(stderr, "export insert failed: %s\n", norvane_last_error());
        std::exit(1);
      }
    }
    // As with the store, only the last chunk syncs, inside the timed interval.
    if (last) norvane_sync(handle_);
    insert_seconds += seconds_since(start);
  }
  double insert_seconds = 0;

 private:
  NorvaneHandle* handle_ = nullptr;
};

class SqliteRun {
 public:
  explicit SqliteRun(const std::filesystem::path& dir) {
    check(sqlite3_open((dir / "bench.sqlite").string().c_str(), &db_), db_, "open");
    check(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                            "CREATE TABLE m(ts INTEGER NOT NULL, value REAL, host TEXT);"
                            "CREATE INDEX m_ts ON m(ts);",
                       nullptr, nullptr, nullptr),
          db_, "schema");
    check(sqlite3_prepare_v2(db_, "INSERT INTO m(ts, value, host) VALUES (?1, ?2, ?3)", -1, &insert_, nullptr), db_,
          "prepare insert");
    // (ts - ?1) / ?3 is integer division into the window index. For example, ts = hour + 125 s
    // gives w = 2. ORDER BY w makes the first row the first window, matching rows[0] of the store.
    check(sqlite3_prepare_v2(db_,
                             "SELECT (ts - ?1) / ?3 AS w, AVG(value), COUNT(value) FROM m "
                             "WHERE ts >= ?1 AND ts < ?2 GROUP BY w ORDER BY w",
                             -1, &aggregate_, nullptr),
          db_, "prepare aggregate");
  }
  ~SqliteRun() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(aggregate_);
    sqlite3_close(db_);
  }
  void insert(int64_t from, int64_t to, bool last) {  // one transaction for all points
    const auto start = Clock::now();
    // BEGIN on the first chunk and COMMIT on the last keep all chunks in one transaction that
    // stays open while the other runs take their turns.
    if (from == 0) check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), db_, "begin");
    for (int64_t i = from; i < to; ++i) {
      sqlite3_bind_int64(insert_, 1, kBase + i * kSecond);
      sqlite3_bind_double(insert_, 2, value_at(i));
      // SQLITE_STATIC is enough here because the bound text is a string literal that outlives the
      // statement.
      sqlite3_bind_text(insert_, 3, "server-1", -1, SQLITE_STATIC);
      check(sqlite3_step(insert_), db_, "insert");
      sqlite3_reset(insert_);
    }
    if (last) check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
    figures.insert_seconds += seconds_since(start);
  }
  void aggregate(const std::vector<int64_t>& hours) {
    const auto start = Clock::now();
    for (size_t q = 0; q < hours.size(); ++q) {
      sqlite3_bind_int64(aggregate_, 1, hours[q]);
      sqlite3_bind_int64(aggregate_, 2, hours[q] + 3600 * kSecond);
      sqlite3_bind_int64(aggregate_, 3, 60 * kSecond);
      size_t rows = 0;
      // Each step gives one window. Stepping until the result is not SQLITE_ROW counts the
      // windows, and the statement is reset before the next hour is bound.
      while (sqlite3_step(aggregate_) == SQLITE_ROW) {
        if (q == 0 && rows == 0) figures.first_avg = sqlite3_column_double(aggregate_, 1);
        ++rows;
      }
      if (q == 0) figures.first_rows = rows;
      sqlite3_reset(aggregate_);
    }
    figures.aggregate_seconds += seconds_since(start);
  }
  Figures figures;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* aggregate_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t points = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const auto dir = std::filesystem::temp_directory_path() / ("norvane_ts_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // 100 one-hour ranges spread over the inserted span.
  std::mt19937_64 random(42);
  // The max with 1 keeps the modulo divisor positive when points ≤ 3600. With 1,000,000 points,
  // starts run from 0 to 996,399 seconds in, so every hour lies inside the inserted data.
  const int64_t last_hour_start = std::max<int64_t>(points - 3600, 1);
  std::vector<int64_t> hours;
  for (int q = 0; q < 100; ++q) hours.push_back(kBase + static_cast<int64_t>(random() % last_hour_start) * kSecond);

  // The two runs take turns in chunks, so both see the same machine load.
  Figures ours, lite;
  double export_seconds = 0;
  {
    StoreRun store(dir);
    SqliteRun sqlite(dir);
    ExportRun exports(dir / "exports");
    constexpr int64_t kChunk = 50'000;
    for (int64_t from = 0; from < points; from += kChunk) {
      const int64_t to = std::min(points, from + kChunk);
      // With the default, the loop runs 20 chunks. to == points is true only for the last chunk,
      // which triggers each side's final flush.
      store.insert(from, to, to == points);
      sqlite.insert(from, to, to == points);
      exports.insert(from, to, to == points);
    }
    export_seconds = exports.insert_seconds;
    for (int round = 0; round < 5; ++round) {  // 5 x 20 aggregations each, alternating
      // hours holds exactly 100 starts, so five slices of 20 cover them all without overrun.
      const std::vector<int64_t> part(hours.begin() + round * 20, hours.begin() + (round + 1) * 20);
      store.aggregate(part);
      sqlite.aggregate(part);
    }
    ours = store.figures;
    lite = sqlite.figures;
  }
  std::filesystem::remove_all(dir);

  std::printf("points: %lld, aggregations: %zu (1 h in 60 s windows, AVG)\n", static_cast<long long>(points),
              hours.size());
  std::printf("%-34s %12s %12s %8s\n", "", "norvane", "sqlite", "ratio");
  // The ratio is SQLite time over ours, so a value above 1 means the store was faster.
  std::printf("%-34s %12.0f %12.0f %7.2fx\n", "inserts per second, store", points / ours.insert_seconds,
              points / lite.insert_seconds, lite.insert_seconds / ours.insert_seconds);
  // The C interface row reuses SQLite's same insert time as its baseline.
  std::printf("%-34s %12.0f %12.0f %7.2fx\n", "inserts per second, C interface", points / export_seconds,
              points / lite.insert_seconds, lite.insert_seconds / export_seconds);
  std::printf("%-34s %12.3f %12.3f %7.1fx\n", "100 aggregations, milliseconds", ours.aggregate_seconds * 1e3,
              lite.aggregate_seconds * 1e3, lite.aggregate_seconds / ours.aggregate_seconds);
  std::printf("checked aggregation: %zu rows, first AVG %.6f (sqlite: %zu rows, %.6f)\n", ours.first_rows,
              ours.first_avg, lite.first_rows, lite.first_avg);
  // The run exits with 0 only when both agree on the row count and the first window's average to
  // within 1e-9, for the hour recorded last.
  const bool same = ours.first_rows == lite.first_rows && std::fabs(ours.first_avg - lite.first_avg) < 1e-9;
  return same ? 0 : 1;
}
