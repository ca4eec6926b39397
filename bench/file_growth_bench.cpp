// How the page file grows with rewrites, beside SQLite doing the same work in the same run,
// through the C interface of one build of the library (loaded with dlopen, so that a build
// from before can be measured the same way):
//   updates  1,000 documents of 10 KB, updated 100 times each, round-robin and in random
//            order: the file after 100,000 updates against the file after 2,000
//   unique   100,000 one-field inserts into a table with a unique column, and without one:
//            the difference against twice the unique-value registry row
//   tables   10,000 inserts beside 10,000 empty tables, and beside none: the ratio and the
//            difference against twice the catalogue rows
// Sizes are taken after a close (which gives back room reserved ahead). Both sides sync
// after every 999 writes (the engine's own policy syncs at 1,000, so it never runs); each
// of our syncs is timed. Our lines also give the double-write file's size after that close
// (a build that never gives its room back keeps the largest copy one flush made). The
// engine rows' sizes are read back with the engine linked into this program.
//   bench_file_growth_bench LIB [updates|unique|tables ...]   (default: every load)
//   NORVANE_BENCH_SCALE=0.1 scales every count down (a quick look, or a build from before
//   whose file grows without end).
// Pin it to one CPU (taskset -c N).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "loaded_library.h"
#include "storage/database/catalogue.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"

namespace {

struct Handle;

// The exports the loads call, bound by name from one build.
struct LoadedLibrary {
  void* so = nullptr;
  Handle* (*open)(const char*) = nullptr;
  void (*close)(Handle*) = nullptr;
  void (*sync)(Handle*) = nullptr;
  char* (*insert)(Handle*, const char*, const char*) = nullptr;
  char* (*get)(Handle*, const char*, const char*) = nullptr;
  int32_t (*update)(Handle*, const char*, const char*, const char*) = nullptr;
  int32_t (*create_table)(Handle*, const char*) = nullptr;
  char* (*query)(Handle*, const char*) = nullptr;
  void (*free_string)(char*) = nullptr;
};

LoadedLibrary load_library(const std::string& path) {
  using norvane::bench::bind_export;
  LoadedLibrary l;
  l.so = norvane::bench::open_library(path);
  bind_export(l.so, "norvane_open", l.open);
  bind_export(l.so, "norvane_close", l.close);
  bind_export(l.so, "norvane_sync", l.sync);
  bind_export(l.so, "norvane_insert", l.insert);
  bind_export(l.so, "norvane_get", l.get);
  bind_export(l.so, "norvane_update", l.update);
  bind_export(l.so, "norvane_create_table", l.create_table);
  bind_export(l.so, "norvane_query", l.query);
  bind_export(l.so, "norvane_free_string", l.free_string);
  return l;
}

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kSyncEvery = 999;

double scale() {
  const char* env = std::getenv("NORVANE_BENCH_SCALE");
  return env != nullptr ? std::atof(env) : 1.0;
}
int scaled(int n) { return std::max(1, static_cast<int>(n * scale())); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Our side of one load: the library, its database and the syncs timed.
class Ours {
 public:
  Ours(const LoadedLibrary& lib, fs::path path) : lib_(lib), path_(std::move(path)) { open(); }
  ~Ours() { close(); }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  void open() { db_ = lib_.open(path_.c_str()); }
  void close() {
    if (db_ != nullptr) lib_.close(db_);
    db_ = nullptr;
  }
  // Counts a write; every kSyncEvery writes, a timed sync.
  void wrote() {
    if (++since_sync_ < kSyncEvery) return;
    const auto start = Clock::now();
    lib_.sync(db_);
    sync_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    since_sync_ = 0;
  }
  void insert(const char* table, const std::string& doc) {
    lib_.free_string(lib_.insert(db_, table, doc.c_str()));
    wrote();
  }
  void update(const char* table, const std::string& id, const std::string& doc) {
    if (lib_.update(db_, table, id.c_str(), doc.c_str()) != 1) {
      std::fprintf(stderr, "update of %s failed\n", id.c_str());
      std::exit(1);
    }
    wrote();
  }
  void statement(const std::string& text) {
    lib_.free_string(lib_.query(db_, text.c_str()));
    wrote();
  }
  void create_table(const std::string& name) {
    lib_.create_table(db_, name.c_str());
    wrote();
  }
  // The page file's size after a close (the database is opened again).
  uint64_t closed_size() {
    close();
    const uint64_t size = size_of(path_);
    open();
    return size;
  }
  uint64_t copy_size() const { return size_of(path_.string() + ".dwb"); }
  double median_sync_ms() const { return median(sync_ms_); }
  const fs::path& path() const { return path_; }

 private:
  const LoadedLibrary& lib_;
  fs::path path_;
  Handle* db_ = nullptr;
  int since_sync_ = 0;
  std::vector<double> sync_ms_;
};

class Theirs {
 public:
  explicit Theirs(fs::path path) : path_(std::move(path)) { open(); }
  ~Theirs() { close(); }
  Theirs(const Theirs&) = delete;
  Theirs& operator=(const Theirs&) = delete;

  void open() {
    sqlite3_open(path_.c_str(), &db_);
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  }
  void close() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", error);
      std::exit(1);
    }
  }
  // Runs a prepared statement with text parameters.
  void run(const std::string& sql, std::initializer_list<std::string_view> params) {
    auto it = std::find_if(statements_.begin(), statements_.end(), [&](const auto& s) { return s.first == sql; });
    if (it == statements_.end()) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
        std::exit(1);
      }
      statements_.emplace_back(sql, stmt);
      it = statements_.end() - 1;
    }
    sqlite3_stmt* stmt = it->second;
    int i = 1;
    for (const auto param : params) {
      sqlite3_bind_text(stmt, i++, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db_));
      std::exit(1);
    }
    sqlite3_reset(stmt);
  }
  uint64_t closed_size() {
    close();
    const uint64_t size = size_of(path_);
    open();
    return size;
  }

 private:
  fs::path path_;
  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> statements_;
};

// The size of an engine row of the closed database at `path` (0 when absent).
uint64_t engine_row_size(const fs::path& path, std::string_view id) {
  auto db = norvane::storage::Database::open(path.string());
  if (!db) return 0;
  auto row = (*db)->get_raw(norvane::storage::kMetadataTable, id);
  return row && *row ? (*row)->size() : 0;
}

void ours_line(const char* what, uint64_t bytes, const Ours& ours) {
  std::printf("  %-34s ours %9.2f MiB   copy %7.2f MiB   sync median %7.2f ms\n", what, mib(bytes),
              mib(ours.copy_size()), ours.median_sync_ms());
}
void theirs_line(const char* what, uint64_t bytes) { std::printf("  %-34s sqlite %7.2f MiB\n", what, mib(bytes)); }

// Text of `length` bytes from a pool of random words.
class Text {
 public:
  Text() : rng_(5) {
    const char* words[] = {"alpha", "brook", "cinder", "delta", "ember", "fjord", "grove", "heron", "islet", "juniper"};
    while (pool_.size() < (1 << 20)) {
      pool_ += words[rng_() % 10];
      pool_ += ' ';
    }
  }
  // Whole words from a random place: a document's words stay the same few.
  std::string take(size_t length) {
    const size_t at = pool_.find(' ', rng_() % (pool_.size() - 2 * length)) + 1;
    const size_t end = pool_.rfind(' ', at + length);
    return pool_.substr(at, end - at);
  }

 private:
  std::mt19937 rng_;
  std::string pool_;
};

void updates_load(const LoadedLibrary& lib, const fs::path& dir) {
  const int docs = scaled(1000);
  const int rounds = 100;
  const int early = 2 * docs;  // the file compared against: after 2,000 updates
  Text text;
  auto doc = [&](int n, int version) {
    return "{\"title\":\"document " + std::to_string(n) + "\",\"version\":" + std::to_string(version) +
           ",\"body\":\"" + text.take(10'000) + "\"}";
  };
  for (const bool random_order : {false, true}) {
    const char* order = random_order ? "random" : "round-robin";
    std::printf("updates, %s: %d documents of 10 KB, %d updates each\n", order, docs, rounds);
    std::mt19937 pick(9);
    auto next = [&](int u) { return random_order ? static_cast<int>(pick() % static_cast<uint32_t>(docs)) : u % docs; };
    {
      Ours ours(lib, dir / (std::string("updates_") + order + ".nvx"));
      for (int n = 0; n < docs; ++n) ours.insert("docs", doc(n, 0));
      uint64_t at_early = 0;
      for (int u = 0; u < docs * rounds; ++u) {
        const int n = next(u);
        ours.update("docs", "docs_" + std::to_string(n + 1), doc(n, u));
        if (u + 1 == early) at_early = ours.closed_size();
      }
      const uint64_t at_end = ours.closed_size();
      ours_line("after 2,000 updates", at_early, ours);
      ours_line("after all updates", at_end, ours);
      std::printf("  ours: end / 2,000 = %.3f\n", static_cast<double>(at_end) / static_cast<double>(at_early));
    }
    {
      pick.seed(9);
      Theirs theirs(dir / (std::string("updates_") + order + ".sqlite"));
      theirs.exec("CREATE TABLE docs (id TEXT PRIMARY KEY, doc TEXT)");
      for (int n = 0; n < docs; ++n) theirs.run("INSERT INTO docs VALUES (?, ?)", {"docs_" + std::to_string(n + 1), doc(n, 0)});
      uint64_t at_early = 0;
      for (int u = 0; u < docs * rounds; ++u) {
        const int n = next(u);
        theirs.run("UPDATE docs SET doc = ? WHERE id = ?", {doc(n, u), "docs_" + std::to_string(n + 1)});
        if (u + 1 == early) at_early = theirs.closed_size();
      }
      const uint64_t at_end = theirs.closed_size();
      theirs_line("after 2,000 updates", at_early);
      theirs_line("after all updates", at_end);
      std::printf("  sqlite: end / 2,000 = %.3f\n", static_cast<double>(at_end) / static_cast<double>(at_early));
    }
  }
}

void unique_load(const LoadedLibrary& lib, const fs::path& dir) {
  const int records = scaled(100'000);
  std::printf("unique: %d one-field inserts\n", records);
  auto email = [](int n) { return "user_" + std::to_string(n) + "@example.com"; };
  uint64_t sizes[2] = {};
  for (const bool unique : {false, true}) {
    Ours ours(lib, dir / (unique ? "unique.nvx" : "plain.nvx"));
    ours.statement(std::string("CREATE TABLE users {email: 'VARCHAR(120)") + (unique ? " UNIQUE" : "") + "'}");
    for (int n = 0; n < records; ++n) ours.insert("users", "{\"email\":\"" + email(n) + "\"}");
    sizes[unique] = ours.closed_size();
    ours_line(unique ? "with a unique column" : "without", sizes[unique], ours);
  }
  const uint64_t registry = engine_row_size(dir / "unique.nvx", norvane::storage::kConstraintsRow);
  std::printf("  ours: registry row %.2f MiB; with - without = %.2f MiB = %.2f x the row\n", mib(registry),
              mib(sizes[1] - std::min(sizes[1], sizes[0])),
              registry != 0 ? static_cast<double>(sizes[1] - std::min(sizes[1], sizes[0])) / static_cast<double>(registry) : 0);
  uint64_t theirs_sizes[2] = {};
  for (const bool unique : {false, true}) {
    Theirs theirs(dir / (unique ? "unique.sqlite" : "plain.sqlite"));
    theirs.exec(std::string("CREATE TABLE users (id TEXT PRIMARY KEY, doc TEXT, email TEXT") + (unique ? " UNIQUE" : "") + ")");
    for (int n = 0; n < records; ++n) {
      const std::string mail = email(n);
      theirs.run("INSERT INTO users VALUES (?, ?, ?)", {"users_" + std::to_string(n + 1), "{\"email\":\"" + mail + "\"}", mail});
    }
    theirs_sizes[unique] = theirs.closed_size();
    theirs_line(unique ? "with a unique column" : "without", theirs_sizes[unique]);
  }
  std::printf("  sqlite: with / without = %.3f\n", static_cast<double>(theirs_sizes[1]) / static_cast<double>(theirs_sizes[0]));
}

void tables_load(const LoadedLibrary& lib, const fs::path& dir) {
  const int tables = scaled(10'000);
  const int records = scaled(10'000);
  std::printf("tables: %d inserts beside %d tables and beside none\n", records, tables);
  auto record = [](int n) {
    return "{\"name\":\"user " + std::to_string(n) + "\",\"age\":" + std::to_string(n % 90) + ",\"city\":\"town\"}";
  };
  auto table_name = [](int t) { return "t_" + std::to_string(100000 + t); };
  uint64_t sizes[2] = {};
  for (const bool many : {false, true}) {
    Ours ours(lib, dir / (many ? "tables_many.nvx" : "tables_one.nvx"));
    if (many) {
      for (int t = 0; t < tables; ++t) ours.create_table(table_name(t));
    }
    ours.create_table("docs");
    for (int n = 0; n < records; ++n) ours.insert("docs", record(n));
    sizes[many] = ours.closed_size();
    ours_line(many ? "beside the tables" : "beside none", sizes[many], ours);
  }
  uint64_t catalogue = 0;
  for (const auto id : {norvane::storage::kTablesRow, norvane::storage::kAutoIdsRow, norvane::storage::kRowCountsRow}) {
    catalogue += engine_row_size(dir / "tables_many.nvx", id);
  }
  const double allowed = 1.2 * static_cast<double>(sizes[0]) + 2.0 * static_cast<double>(catalogue);
  std::printf("  ours: many / none = %.3f; catalogue rows %.2f MiB; 1.2 x none + 2 x rows = %.2f MiB (%s)\n",
              static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]), mib(catalogue), allowed / (1 << 20),
              static_cast<double>(sizes[1]) <= allowed ? "within" : "beyond");
  uint64_t theirs_sizes[2] = {};
  for (const bool many : {false, true}) {
    Theirs theirs(dir / (many ? "tables_many.sqlite" : "tables_one.sqlite"));
    if (many) {
      for (int t = 0; t < tables; ++t) theirs.exec("CREATE TABLE " + table_name(t) + " (id TEXT PRIMARY KEY, doc TEXT)");
    }
    theirs.exec("CREATE TABLE docs (id TEXT PRIMARY KEY, doc TEXT)");
    for (int n = 0; n < records; ++n) theirs.run("INSERT INTO docs VALUES (?, ?)", {"docs_" + std::to_string(n + 1), record(n)});
    theirs_sizes[many] = theirs.closed_size();
    theirs_line(many ? "beside the tables" : "beside none", theirs_sizes[many]);
  }
  std::printf("  sqlite: many / none = %.3f\n", static_cast<double>(theirs_sizes[1]) / static_cast<double>(theirs_sizes[0]));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIB [updates|unique|tables ...]\n", argv[0]);
    return 2;
  }
  const LoadedLibrary lib = load_library(argv[1]);
  std::vector<std::string> loads(argv + 2, argv + argc);
  if (loads.empty()) loads = {"updates", "unique", "tables"};
  const fs::path dir = fs::temp_directory_path() / ("nv_file_growth_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::pair<const char*, std::function<void(const LoadedLibrary&, const fs::path&)>> known[] = {
      {"updates", updates_load}, {"unique", unique_load}, {"tables", tables_load}};
  for (const auto& name : loads) {
    auto it = std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return name == k.first; });
    if (it == std::end(known)) {
      std::fprintf(stderr, "unknown load %s\n", name.c_str());
      return 2;
    }
    it->second(lib, dir);
  }
  fs::remove_all(dir);
  return 0;
}
