// RAM database against SQLite ":memory:" in the same run: 100,000 inserts and 100,000
// gets of small JSON documents (SQLite with one prepared statement reused for every
// call, each call its own autocommit transaction), then snapshot save and restore rates,
// and a logical backup (build + compressed save) and restore of 100,000 disk records.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/backup/logical_backup.h"
#include "storage/database/database.h"
#include "storage/ram/ram_snapshot.h"
#include "storage/ram/ram_store.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace {

using norvane::storage::RamStore;
using nlohmann::json;

// Every benchmark below inserts or looks up this many documents per iteration, and its item count
// is iterations times this value.
constexpr int kDocuments = 100'000;
// Passed as the second argument of every RamStore made here; 1ULL << 40 is 1,099,511,627,776.
constexpr uint64_t kLimit = 1ULL << 40;

// Built once, on the first call, and then shared, so every benchmark and the SQLite side work on
// the same texts. For example, i = 91 gives name "user91", age 1 and active false.
const std::vector<std::string>& document_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    out.reserve(kDocuments);
    for (int i = 0; i < kDocuments; ++i) {
      out.push_back(norvane::util::to_json_text(
          json{{"name", fmt::format("user{}", i)}, {"age", i % 90}, {"email", fmt::format("u{}@example.com", i)},
               {"active", i % 2 == 0}}));
    }
    return out;
  }();
  return texts;
}

// Returns a fresh parse on each call, because BM_RamInsert moves the documents into the store and
// leaves the vector's elements moved-from.
std::vector<json> parsed_documents() {
  std::vector<json> docs;
  docs.reserve(kDocuments);
  for (const auto& text : document_texts()) docs.push_back(norvane::util::parse_json(text).value());
  return docs;
}

// Zero-based index to record id: i = 0 gives "t_1". The get benchmarks look up these ids right
// after fill, and the SQLite and disk paths use them as keys.
std::string id_of(int i) { return "t_" + std::to_string(i + 1); }

// Aborts on a failed insert, so the get benchmarks never time a lookup of a record that is not
// there.
void fill(RamStore& store) {
  for (const auto& text : document_texts()) {
    if (!store.insert("t", norvane::util::parse_json(text).value())) std::abort();
  }
}

// Inserts of documents already parsed (what the store itself costs).
void BM_RamInsert(benchmark::State& state) {
  std::optional<RamStore> store;  // freed while the timer is paused
  for (auto _ : state) {
    state.PauseTiming();
    // Parsing stays outside the timed part, and the vector is rebuilt because the previous
    // iteration moved out of it.
    std::vector<json> docs = parsed_documents();
    // Destroying the previous store before making the new one keeps its teardown untimed and keeps
    // only one 100,000-record store alive at a time.
    store.reset();
    store.emplace("bench", kLimit);
    state.ResumeTiming();
    for (auto& doc : docs) benchmark::DoNotOptimize(store->insert("t", std::move(doc)));
  }
  // With Iterations(5) this reports 500,000 items.
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_RamInsert)->Unit(benchmark::kMillisecond)->Iterations(5);

// Inserts from JSON text, the way a host hands documents in (parse, then insert).
void BM_RamInsertFromText(benchmark::State& state) {
  const auto& texts = document_texts();
  std::optional<RamStore> store;
  for (auto _ : state) {
    state.PauseTiming();
    store.reset();
    store.emplace("bench", kLimit);
    state.ResumeTiming();
    // Parse and insert are timed together, so this minus BM_RamInsert is roughly the parse cost.
    for (const auto& text : texts) benchmark::DoNotOptimize(store->insert("t", norvane::util::parse_json(text).value()));
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_RamInsertFromText)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RamGet(benchmark::State& state) {
  RamStore store("bench", kLimit);
  fill(store);
  // Ids are built before the loop so string formatting is not part of the timed lookups.
  std::vector<std::string> ids;
  for (int i = 0; i < kDocuments; ++i) ids.push_back(id_of(i));
  for (auto _ : state) {
    for (const auto& id : ids) benchmark::DoNotOptimize(store.get("t", id));
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_RamGet)->Unit(benchmark::kMillisecond)->Iterations(5);

// The record as JSON text, what a host receives (SQLite below also returns text).
void BM_RamGetText(benchmark::State& state) {
  RamStore store("bench", kLimit);
  fill(store);
  std::vector<std::string> ids;
  for (int i = 0; i < kDocuments; ++i) ids.push_back(id_of(i));
  for (auto _ : state) {
    // Measures getting the record back as text, to compare with BM_SqliteMemoryGet, which copies
    // the column into a std::string.
    for (const auto& id : ids) benchmark::DoNotOptimize(store.get_text("t", id));
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_RamGetText)->Unit(benchmark::kMillisecond)->Iterations(5);

// Each instance opens its own private in-memory database, so two instances never share rows, and
// the destructor drops everything.
struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id TEXT PRIMARY KEY, doc TEXT NOT NULL)", nullptr, nullptr, nullptr);
  }
  ~Sqlite() { sqlite3_close(db); }
  // Aborts if preparation fails; the caller owns the statement and must finalize it.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    return stmt;
  }
};

void sqlite_insert_all(Sqlite& sql) {
  sqlite3_stmt* insert = sql.prepare("INSERT INTO t(id, doc) VALUES(?, ?)");
  const auto& texts = document_texts();
  for (int i = 0; i < kDocuments; ++i) {
    const std::string id = id_of(i);
    // The id is bound as SQLITE_TRANSIENT so SQLite copies it. The document text lives in the
    // static vector for the whole run, so it is bound SQLITE_STATIC without a copy.
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    // Resetting lets the same prepared statement be stepped again with new bindings on the next
    // pass.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

void BM_SqliteMemoryInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new database each iteration keeps the table empty; reusing one would hit the primary key
    // on "t_1" and abort.
    auto sql = std::make_unique<Sqlite>();
    state.ResumeTiming();
    sqlite_insert_all(*sql);
    // Closing the database is paused so only the inserts are timed.
    state.PauseTiming();
    sql.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_SqliteMemoryInsert)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SqliteMemoryGet(benchmark::State& state) {
  Sqlite sql;
  sqlite_insert_all(sql);
  sqlite3_stmt* select = sql.prepare("SELECT doc FROM t WHERE id = ?");
  std::vector<std::string> ids;
  for (int i = 0; i < kDocuments; ++i) ids.push_back(id_of(i));
  for (auto _ : state) {
    for (const auto& id : ids) {
      // SQLITE_STATIC is enough here because the ids vector outlives the step and reset.
      sqlite3_bind_text(select, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      if (sqlite3_step(select) != SQLITE_ROW) std::abort();
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
      // Copying into an owned string matches what the RAM side hands back, so both sides pay for
      // one copy.
      std::string doc(text, static_cast<size_t>(sqlite3_column_bytes(select, 0)));
      benchmark::DoNotOptimize(doc);
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations() * kDocuments);
}
BENCHMARK(BM_SqliteMemoryGet)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string snapshot_path() {
  // The process id in the name keeps concurrent runs from writing the same file.
  return (std::filesystem::temp_directory_path() / ("norvane-ram-bench-" + std::to_string(::getpid()) + ".snap"))
      .string();
}

// Encode, write to a temporary file, sync and rename: the whole save.
void BM_SnapshotSave(benchmark::State& state) {
  RamStore store("bench", kLimit);
  fill(store);
  const std::string path = snapshot_path();
  size_t bytes = 0;
  for (auto _ : state) {
    if (!norvane::storage::save_snapshot_file(store, path, path + ".nvx")) std::abort();
    // Reads the size after each save; the byte rate uses the last size times the iteration count.
    bytes = std::filesystem::file_size(path);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SnapshotSave)->Unit(benchmark::kMillisecond)->Iterations(5);

// Read, decode and load into a store.
void BM_SnapshotRestore(benchmark::State& state) {
  RamStore store("bench", kLimit);
  fill(store);
  const std::string path = snapshot_path();
  // The snapshot is written once before the loop, so only the read, decode and load are measured.
  if (!norvane::storage::save_snapshot_file(store, path, path + ".nvx")) std::abort();
  const size_t bytes = std::filesystem::file_size(path);
  for (auto _ : state) {
    // A new empty target each iteration; its destruction at the end of the iteration falls inside
    // the timed part.
    RamStore target("restore", kLimit);
    if (!norvane::storage::load_snapshot_file(target, path)) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  std::filesystem::remove(path);
}
BENCHMARK(BM_SnapshotRestore)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string scratch_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("norvane-ram-bench-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// Clears both the database file and its .wal companion so Database::create starts from nothing.
// std::filesystem::remove returns false, rather than throwing, when a file is absent.
void remove_database(const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".wal");
}

// Builds the disk database in a single put_rows call, then calls rebuild_row_counts before handing
// back the open database.
std::unique_ptr<norvane::storage::Database> database_with_records(const std::string& path, int count = kDocuments) {
  remove_database(path);
  auto db = norvane::storage::Database::create(path);
  if (!db) std::abort();
  std::vector<std::string> ids;
  std::vector<norvane::storage::RowWrite> rows;
  ids.reserve(count);
  for (int i = 0; i < count; ++i) ids.push_back(id_of(i));
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    json doc = norvane::util::parse_json(document_texts()[i]).value();
    // Each document carries an "_id" equal to its row key, so the backup holds records under their
    // own ids.
    doc["_id"] = ids[i];
    texts.push_back(norvane::util::to_json_text(doc));
  }
  for (int i = 0; i < count; ++i) rows.push_back({ids[i], texts[i]});
  if (!(*db)->put_rows("t", rows)) std::abort();
  (*db)->rebuild_row_counts();
  return std::move(*db);
}

// create_backup + save (zstd level 3), 100,000 records.
void BM_LogicalBackup(benchmark::State& state) {
  const std::string db_path = scratch_path("backup.nvx");
  const std::string backup_path = scratch_path("backup.zst");
  auto db = database_with_records(db_path);
  for (auto _ : state) {
    // Both building the backup and the compressed save run inside the timed loop.
    auto backup = norvane::storage::create_backup(*db);
    if (!backup || !backup->save(backup_path, true)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kDocuments);
  // The database is closed before its files are removed.
  db.reset();
  remove_database(db_path);
  std::filesystem::remove(backup_path);
}
BENCHMARK(BM_LogicalBackup)->Unit(benchmark::kMillisecond)->Iterations(2);

// load + restore_backup into a new database. Records restored under their own ids are
// written one by one (with their postings), so this runs on 10,000 records.
constexpr int kRestoredRecords = 10'000;
void BM_LogicalRestore(benchmark::State& state) {
  const std::string db_path = scratch_path("source.nvx");
  const std::string target_path = scratch_path("target.nvx");
  const std::string backup_path = scratch_path("restore.zst");
  {
    auto db = database_with_records(db_path, kRestoredRecords);
    if (!norvane::storage::create_backup(*db)->save(backup_path, true)) std::abort();
  }
  for (auto _ : state) {
    // Creating the empty target is paused; only loading the backup file and restoring it are
    // timed.
    state.PauseTiming();
    remove_database(target_path);
    auto target = norvane::storage::Database::create(target_path);
    if (!target) std::abort();
    state.ResumeTiming();
    // The backup is reloaded each iteration because restore_backup takes it by move.
    auto backup = norvane::storage::DatabaseBackup::load(backup_path);
    if (!backup || !norvane::storage::restore_backup(**target, std::move(*backup))) std::abort();
  }
  // With Iterations(2) this reports 20,000 records.
  state.SetItemsProcessed(state.iterations() * kRestoredRecords);
  remove_database(db_path);
  remove_database(target_path);
  std::filesystem::remove(backup_path);
}
BENCHMARK(BM_LogicalRestore)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
