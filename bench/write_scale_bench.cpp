// Writes that should cost the same in a big database as in a small one, measured through
// the C interface of one or more builds of the library (each loaded with dlopen) beside
// SQLite doing the same document work (JSON text in a table with an id key, WAL,
// synchronous=NORMAL, one statement per call), in one process, rounds alternating between
// the systems; every point is the median of the rounds.
//
//   bench_write_scale_bench tables [rounds] [points] LIB...
//       One table of 1,000 records among T tables (points: T, default 1,10000): µs per
//       insert, update and delete (2,000 of each, with the syncs the library's policy runs
//       among them), log bytes per insert (500 inserts after a sync), and the file size.
//   bench_write_scale_bench unique [rounds] [points] LIB...
//       A table with a unique column (CREATE TABLE users {email: 'VARCHAR(120) UNIQUE'};
//       SQLite: a unique index on the document's email): inserts per second over 2,000 inserts
//       around each number of records (points, default 1000,100000), the file size, and the
//       time of a sync after 999 inserts (the library syncs by itself at the 1,000th; SQLite:
//       a checkpoint that empties its log), the median of 5 at each point.
//   bench_write_scale_bench count [rounds] [points] LIB...
//       A database of N records closed cleanly (points, default 1000,1000000): the time of
//       the first norvane_count after norvane_open, and of the second.
//
// Points are comma-separated. Each curve prints every system's ratio of its last point to
// its first. The starting files of the tables and count curves are built once by this
// program's own engine and copied for every round, so that every build opens the same file.
// Pin it to one CPU (taskset -c N).
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/database/database.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
struct NorvaneHandle;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

uint64_t file_bytes(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string user_doc(uint64_t n) {
  return "{\"name\":\"user " + std::to_string(n) + "\",\"age\":" + std::to_string(n % 90) + ",\"city\":\"town\"}";
}
std::string email_doc(uint64_t n) { return "{\"email\":\"user" + std::to_string(n) + "@example.org\"}"; }

// One system: a build of the library or SQLite, on one database at a time.
class System {
 public:
  virtual ~System() = default;
  virtual std::string name() const = 0;
  // The database file in `dir` (its companions beside it).
  virtual fs::path file(const fs::path& dir) const = 0;
  virtual void open(const fs::path& dir) = 0;
  virtual void close() = 0;
  virtual void define_unique_users() = 0;
  virtual void insert(const char* table, const std::string& doc) = 0;
  virtual void update(const char* table, uint64_t n, const std::string& doc) = 0;
  virtual void remove(const char* table, uint64_t n) = 0;
  virtual int64_t count(const char* table) = 0;
  virtual uint64_t log_bytes(const fs::path& dir) const = 0;
  // The writes made durable in the file, the log emptied.
  virtual void sync() = 0;
};

class Library : public System {
 public:
  explicit Library(std::string path) : path_(std::move(path)) {
    so_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (so_ == nullptr) die("dlopen " + path_ + ": " + dlerror());
    bind("norvane_open", open_);
    bind("norvane_close", close_);
    bind("norvane_sync", sync_);
    bind("norvane_insert", insert_);
    bind("norvane_update", update_);
    bind("norvane_delete", delete_);
    bind("norvane_count", count_);
    bind("norvane_query", query_);
    bind("norvane_free_string", free_string_);
    bind("norvane_last_error", last_error_);
  }
  std::string name() const override { return path_; }
  fs::path file(const fs::path& dir) const override { return dir / "db.nvx"; }
  void open(const fs::path& dir) override {
    db_ = open_(file(dir).c_str());
    if (db_ == nullptr) fail("open");
  }
  void close() override {
    close_(db_);
    db_ = nullptr;
  }
  void define_unique_users() override {
    char* result = query_(db_, "CREATE TABLE users {email: 'VARCHAR(120) UNIQUE'}");
    const bool ok = result != nullptr && std::string(result).find("\"ok\":true") != std::string::npos;
    free_string_(result);
    if (!ok) fail("create table");
  }
  void insert(const char* table, const std::string& doc) override {
    char* id = insert_(db_, table, doc.c_str());
    if (id == nullptr) fail("insert");
    free_string_(id);
  }
  void update(const char* table, uint64_t n, const std::string& doc) override {
    const std::string id = std::string(table) + "_" + std::to_string(n);
    if (update_(db_, table, id.c_str(), doc.c_str()) != 1) fail("update");
  }
  void remove(const char* table, uint64_t n) override {
    const std::string id = std::string(table) + "_" + std::to_string(n);
    if (delete_(db_, table, id.c_str()) != 1) fail("delete");
  }
  int64_t count(const char* table) override { return count_(db_, table); }
  uint64_t log_bytes(const fs::path& dir) const override { return file_bytes(dir / "db.nvx.wal"); }
  void sync() override {
    if (sync_(db_) != 0) fail("sync");
  }

 private:
  template <class F>
  void bind(const char* symbol, F& f) {
    f = reinterpret_cast<F>(dlsym(so_, symbol));
    if (f == nullptr) die(std::string("missing ") + symbol);
  }
  [[noreturn]] void fail(const char* what) {
    const char* error = last_error_();
    die(path_ + ": " + what + " failed: " + (error ? error : "(no error)"));
  }
  std::string path_;
  void* so_ = nullptr;
  NorvaneHandle* db_ = nullptr;
  NorvaneHandle* (*open_)(const char*) = nullptr;
  void (*close_)(NorvaneHandle*) = nullptr;
  int32_t (*sync_)(NorvaneHandle*) = nullptr;
  char* (*insert_)(NorvaneHandle*, const char*, const char*) = nullptr;
  int32_t (*update_)(NorvaneHandle*, const char*, const char*, const char*) = nullptr;
  int32_t (*delete_)(NorvaneHandle*, const char*, const char*) = nullptr;
  int32_t (*count_)(NorvaneHandle*, const char*) = nullptr;
  char* (*query_)(NorvaneHandle*, const char*) = nullptr;
  void (*free_string_)(char*) = nullptr;
  const char* (*last_error_)() = nullptr;
};

class Lite : public System {
 public:
  std::string name() const override { return "SQLite " SQLITE_VERSION; }
  fs::path file(const fs::path& dir) const override { return dir / "db.sqlite"; }
  void open(const fs::path& dir) override {
    if (sqlite3_open(file(dir).c_str(), &db_) != SQLITE_OK) fail("open");
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    counters_.clear();
  }
  void close() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
  }
  void define_unique_users() override {
    exec("CREATE TABLE users(id TEXT PRIMARY KEY, doc TEXT)");
    exec("CREATE UNIQUE INDEX users_email ON users(json_extract(doc, '$.email'))");
  }
  void create_table(const std::string& table) {
    exec(("CREATE TABLE IF NOT EXISTS \"" + table + "\"(id TEXT PRIMARY KEY, doc TEXT)").c_str());
  }
  void insert(const char* table, const std::string& doc) override {
    // Ids as the library makes them: the table's counter, kept by the caller here.
    const std::string id = std::string(table) + "_" + std::to_string(++counter(table));
    sqlite3_stmt* s = statement("INSERT INTO \"" + std::string(table) + "\" VALUES(?1, ?2)");
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    run(s);
  }
  void update(const char* table, uint64_t n, const std::string& doc) override {
    // The library merges the fields named into the stored object: json_patch does the same.
    const std::string id = std::string(table) + "_" + std::to_string(n);
    sqlite3_stmt* s = statement("UPDATE \"" + std::string(table) + "\" SET doc = json_patch(doc, ?2) WHERE id = ?1");
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    run(s);
  }
  void remove(const char* table, uint64_t n) override {
    const std::string id = std::string(table) + "_" + std::to_string(n);
    sqlite3_stmt* s = statement("DELETE FROM \"" + std::string(table) + "\" WHERE id = ?1");
    sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    run(s);
  }
  int64_t count(const char* table) override {
    sqlite3_stmt* s = statement("SELECT count(*) FROM \"" + std::string(table) + "\"");
    if (sqlite3_step(s) != SQLITE_ROW) fail("count");
    const int64_t n = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return n;
  }
  uint64_t log_bytes(const fs::path& dir) const override { return file_bytes(dir / "db.sqlite-wal"); }
  void sync() override { exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
  void set_counter(const std::string& table, uint64_t n) { counters_[table] = n; }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

 private:
  uint64_t& counter(const std::string& table) { return counters_[table]; }
  sqlite3_stmt* statement(const std::string& sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail(sql.c_str());
    return statements_.emplace(sql, s).first->second;
  }
  void run(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) fail("step");
    sqlite3_reset(s);
  }
  [[noreturn]] void fail(const char* what) { die(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db_)); }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  std::map<std::string, uint64_t> counters_;
};

fs::path scratch(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("nv_write_scale_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) fs::copy_file(entry.path(), to / entry.path().filename());
}

std::string table_name(uint64_t i) { return "t" + std::to_string(i); }

// A database of `tables` - 1 empty tables and "main" with `records` records, closed cleanly,
// written by this program's engine: the catalogue of the empty tables is set in one go
// (making them one by one would log the growing catalogue each time).
void build_ours(const fs::path& dir, uint64_t tables, uint64_t records) {
  using norvane::storage::Database;
  auto db = Database::create((dir / "db.nvx").string());
  if (!db) die("create: " + db.error().to_string());
  for (uint64_t first = 1; first <= records; first += 10'000) {
    const uint64_t last = std::min(records, first + 9'999);
    std::vector<std::string> ids, texts;
    for (uint64_t n = first; n <= last; ++n) {
      ids.push_back("main_" + std::to_string(n));
      std::string text = user_doc(n);
      text.insert(1, "\"_id\":\"" + ids.back() + "\",");
      texts.push_back(std::move(text));
    }
    std::vector<norvane::storage::RowWrite> rows;
    for (size_t i = 0; i < ids.size(); ++i) rows.push_back({ids[i], texts[i]});
    if (!(*db)->put_rows("main", rows)) die("put_rows");
    if (!(*db)->sync()) die("sync");
  }
  auto& catalogue = (*db)->change_catalogue();
  catalogue.tables.insert("main");
  catalogue.auto_ids["main"] = records;
  catalogue.row_counts["main"] = static_cast<int64_t>(records);
  for (uint64_t i = 1; i < tables; ++i) {
    catalogue.tables.insert(table_name(i));
    catalogue.auto_ids[table_name(i)] = 0;
  }
  if (!(*db)->sync()) die("sync");
}

void build_lite(const fs::path& dir, uint64_t tables, uint64_t records) {
  Lite lite;
  lite.open(dir);
  lite.exec("BEGIN");
  lite.create_table("main");
  for (uint64_t i = 1; i < tables; ++i) lite.create_table(table_name(i));
  for (uint64_t n = 1; n <= records; ++n) lite.insert("main", user_doc(n));
  lite.exec("COMMIT");
  lite.close();
}

std::vector<uint64_t> parse_points(const std::string& text) {
  std::vector<uint64_t> points;
  size_t at = 0;
  while (at < text.size()) {
    const size_t comma = text.find(',', at);
    points.push_back(std::stoull(text.substr(at, comma - at)));
    at = comma == std::string::npos ? text.size() : comma + 1;
  }
  return points;
}

// Results: per system, per point, per measure, one value per round.
using Results = std::map<std::string, std::map<uint64_t, std::map<std::string, std::vector<double>>>>;

void print(const Results& results, const std::vector<std::unique_ptr<System>>& systems,
           const std::vector<uint64_t>& points, const std::vector<std::string>& measures, const char* point_name) {
  for (const auto& measure : measures) {
    std::printf("\n%s (median of rounds)\n", measure.c_str());
    for (const auto& system : systems) {
      const auto& by_point = results.at(system->name());
      std::printf("  %-48s", system->name().c_str());
      for (uint64_t point : points) {
        std::printf("  %s=%-9llu %12.2f", point_name, static_cast<unsigned long long>(point),
                    median(by_point.at(point).at(measure)));
      }
      const double first = median(by_point.at(points.front()).at(measure));
      const double last = median(by_point.at(points.back()).at(measure));
      std::printf("   last/first %.3f\n", first > 0 ? last / first : 0);
    }
  }
}

// The starting folder of every point, each built once.
std::map<uint64_t, fs::path> starting_folders(const fs::path& root, const std::vector<uint64_t>& points,
                                              const std::function<void(const fs::path&, uint64_t)>& build) {
  std::map<uint64_t, fs::path> starts;
  for (uint64_t point : points) {
    starts[point] = root / ("start_" + std::to_string(point));
    fs::create_directories(starts[point]);
    build(starts[point], point);
  }
  return starts;
}

// Every round, every point, every system once, the system that goes first turning with
// the rounds.
void for_each_turn(const std::vector<std::unique_ptr<System>>& systems, int rounds, const std::vector<uint64_t>& points,
                   const std::function<void(System&, uint64_t point, int round)>& turn) {
  for (int round = 0; round < rounds; ++round) {
    for (uint64_t point : points) {
      for (size_t k = 0; k < systems.size(); ++k) turn(*systems[(k + static_cast<size_t>(round)) % systems.size()], point, round);
    }
  }
}

constexpr uint64_t kMainRecords = 1000;
constexpr uint64_t kOps = 2000;
constexpr uint64_t kLogProbe = 500;
// Inserts before a timed sync: one short of the library's policy, which syncs at 1,000.
constexpr uint64_t kSyncProbeInserts = 999;
constexpr int kSyncProbes = 5;

void tables_curve(std::vector<std::unique_ptr<System>>& systems, int rounds, const std::vector<uint64_t>& points) {
  const fs::path root = scratch("tables");
  auto starts = starting_folders(root, points, [](const fs::path& dir, uint64_t tables) {
    build_ours(dir, tables, kMainRecords);
    build_lite(dir, tables, kMainRecords);
  });
  Results results;
  const fs::path dir = root / "run";
  for_each_turn(systems, rounds, points, [&](System& s, uint64_t tables, int round) {
    copy_folder(starts[tables], dir);
    auto& out = results[s.name()][tables];
    s.open(dir);
    if (auto* lite = dynamic_cast<Lite*>(&s)) lite->set_counter("main", kMainRecords);
    // Log bytes per insert, from an empty log.
    for (uint64_t n = 1; n <= kLogProbe; ++n) s.insert("main", user_doc(kMainRecords + n));
    out["log bytes per insert"].push_back(static_cast<double>(s.log_bytes(dir)) / kLogProbe);
    uint64_t next = kMainRecords + kLogProbe;
    auto t = Clock::now();
    for (uint64_t i = 0; i < kOps; ++i) s.insert("main", user_doc(++next));
    out["insert µs"].push_back(seconds_since(t) * 1e6 / kOps);
    std::mt19937_64 pick(static_cast<uint64_t>(round) * 31 + tables);
    t = Clock::now();
    for (uint64_t i = 0; i < kOps; ++i) s.update("main", 1 + pick() % next, "{\"age\":" + std::to_string(i % 90) + "}");
    out["update µs"].push_back(seconds_since(t) * 1e6 / kOps);
    t = Clock::now();
    for (uint64_t i = 0; i < kOps; ++i) s.remove("main", next - i);
    out["delete µs"].push_back(seconds_since(t) * 1e6 / kOps);
    s.close();
    out["file KiB"].push_back(static_cast<double>(file_bytes(s.file(dir))) / 1024);
  });
  print(results, systems, points, {"insert µs", "update µs", "delete µs", "log bytes per insert", "file KiB"}, "T");
  fs::remove_all(root);
}

void unique_curve(std::vector<std::unique_ptr<System>>& systems, int rounds, const std::vector<uint64_t>& points) {
  const fs::path root = scratch("unique");
  Results results;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < systems.size(); ++k) {
      System& s = *systems[(k + static_cast<size_t>(round)) % systems.size()];
      const fs::path dir = root / "run";
      fs::remove_all(dir);
      fs::create_directories(dir);
      s.open(dir);
      s.define_unique_users();
      uint64_t n = 0;
      for (uint64_t point : points) {
        const uint64_t window_start = point > kOps / 2 ? point - kOps / 2 : 0;
        while (n < window_start) s.insert("users", email_doc(++n));
        const auto t = Clock::now();
        for (uint64_t i = 0; i < kOps; ++i) s.insert("users", email_doc(++n));
        results[s.name()][point]["inserts per second"].push_back(kOps / seconds_since(t));
        results[s.name()][point]["file MiB"].push_back(static_cast<double>(file_bytes(s.file(dir))) / (1 << 20));
        std::vector<double> syncs;
        for (int probe = 0; probe < kSyncProbes; ++probe) {
          s.sync();
          for (uint64_t i = 0; i < kSyncProbeInserts; ++i) s.insert("users", email_doc(++n));
          const auto synced = Clock::now();
          s.sync();
          syncs.push_back(seconds_since(synced) * 1e6);
        }
        results[s.name()][point]["sync µs after 999 inserts"].push_back(median(syncs));
      }
      s.close();
      fs::remove_all(dir);
    }
  }
  print(results, systems, points, {"inserts per second", "file MiB", "sync µs after 999 inserts"}, "N");
  fs::remove_all(root);
}

void count_curve(std::vector<std::unique_ptr<System>>& systems, int rounds, const std::vector<uint64_t>& points) {
  const fs::path root = scratch("count");
  auto starts = starting_folders(root, points, [](const fs::path& dir, uint64_t records) { build_ours(dir, 1, records); });
  std::vector<std::unique_ptr<System>> libraries;
  Results results;
  const fs::path dir = root / "run";
  for_each_turn(systems, rounds, points, [&](System& s, uint64_t records, int) {
    if (dynamic_cast<Lite*>(&s) != nullptr) return;
    copy_folder(starts[records], dir);
    s.open(dir);
    auto t = Clock::now();
    const int64_t first = s.count("main");
    results[s.name()][records]["first count µs"].push_back(seconds_since(t) * 1e6);
    t = Clock::now();
    const int64_t second = s.count("main");
    results[s.name()][records]["second count µs"].push_back(seconds_since(t) * 1e6);
    if (first != static_cast<int64_t>(records) || second != first) die("wrong count");
    s.close();
  });
  for (auto& system : systems) {
    if (dynamic_cast<Lite*>(system.get()) == nullptr) libraries.push_back(std::move(system));
  }
  print(results, libraries, points, {"first count µs", "second count µs"}, "N");
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: %s tables|unique|count ROUNDS POINTS LIB...\n", argv[0]);
    return 2;
  }
  const std::string curve = args[0];
  const int rounds = std::atoi(args[1].c_str());
  const std::vector<uint64_t> points = parse_points(args[2]);
  std::vector<std::unique_ptr<System>> systems;
  for (size_t i = 3; i < args.size(); ++i) systems.push_back(std::make_unique<Library>(args[i]));
  systems.push_back(std::make_unique<Lite>());
  char cpu[256] = "?";
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::string(line).starts_with("model name")) {
        std::snprintf(cpu, sizeof cpu, "%s", std::strchr(line, ':') + 2);
        break;
      }
    }
    std::fclose(f);
  }
  std::printf("curve %s, %d rounds, CPU %s", curve.c_str(), rounds, cpu);
  if (curve == "tables") {
    tables_curve(systems, rounds, points);
  } else if (curve == "unique") {
    unique_curve(systems, rounds, points);
  } else if (curve == "count") {
    count_curve(systems, rounds, points);
  } else {
    die("unknown curve " + curve);
  }
  return 0;
}
