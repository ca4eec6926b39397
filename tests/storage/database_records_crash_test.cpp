// A writer process running the record operations (inserts with a unique column, merge
// updates, deletes, table drops, among many tables) is killed with SIGKILL at random moments.
// Every third write gives its record a body over 2 KB, kept in an overflow chain, which the
// next write of the record or its delete frees for later writes. After every kill the
// database reopens with each acknowledged record as it was last written, the right counts,
// search answers that match the records exactly, unique values still in force, no
// generated id handed out twice, a tree that passes the structural check (no page both free
// and in use), and it takes more writes. The writer runs under each way pages reach the
// file: kept in memory with the log as their only copy, flushed and synced after every
// write, and flushed often by a small memory cap that keeps the log.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "support/crash_history.h"
#include "util/json_reader.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using Key = std::pair<std::string, std::string>;

// Kills per way of flushing (a third of them under the sanitizers).
constexpr uint64_t kKills = 12;
constexpr int kMaxOpsPerChild = 2000;
// Tables beside "t" and "u", enough that the catalogue rows take overflow chains; some of
// them get records.
constexpr int kQuietTables = 150;

std::string quiet_table(uint64_t i) { return "quiet_" + std::to_string(i); }
// The body a write gives its record: every third one 2.5 to 5 KB long. No token: the
// tokenizer keeps only letters and digits.
std::string body(int64_t seq) { return seq % 3 == 0 ? std::string(2500 + static_cast<size_t>(seq % 7) * 400, '-') : "-"; }

// How the writer's pages reach the file.
struct Flushing {
  const char* name;
  SyncMode mode;
  uint64_t dirty_page_cap;
};

// Reports "B <op> <table> <id> <seq>" before each operation and "E" after it returned.
[[noreturn]] void run_writer(const std::string& path, const Flushing& flushing, int report_fd, uint64_t seed,
                             int64_t first_seq) {
  auto opened = Database::open(path);
  if (!opened) ::_exit(10);
  Database& db = **opened;
  db.set_sync_mode(flushing.mode);
  db.set_dirty_page_cap(flushing.dirty_page_cap);
  std::mt19937_64 rng(seed);
  int64_t seq = first_seq;
  auto report = [&](const std::string& line) {
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(11);
  };
  auto live_ids = [&](const std::string& table) {
    std::vector<std::string> ids;
    if (auto rows = db.scan_table(table)) {
      for (auto& row : *rows) ids.push_back(row.first);
    }
    return ids;
  };
  for (int op = 0; op < kMaxOpsPerChild; ++op) {
    const uint64_t draw = rng() % 20;
    const std::string table = draw < 5 ? "u" : draw < 8 ? quiet_table(rng() % kQuietTables) : "t";
    const unsigned choice = rng() % 100;
    const auto ids = live_ids(table);
    ++seq;
    const std::string s = std::to_string(seq);
    if (choice < 50 || ids.empty()) {
      const std::string id = table + "_" + std::to_string(testing::id_counter(db.catalogue(), table) + 1);
      report("B insert " + table + " " + id + " " + s + "\n");
      json doc = table == "t" ? json{{"email", "e" + s + "@x"}, {"text", "w" + s}} : json{{"text", "w" + s}};
      doc["body"] = body(seq);
      auto got = db.insert(table, doc);
      if (!got || *got != id) ::_exit(12);
    } else if (choice < 75) {
      const std::string& id = ids[rng() % ids.size()];
      report("B update " + table + " " + id + " " + s + "\n");
      if (!db.update(table, id, json{{"text", "w" + s}, {"body", body(seq)}})) ::_exit(13);
    } else if (choice < 95) {
      const std::string& id = ids[rng() % ids.size()];
      report("B delete " + table + " " + id + " " + s + "\n");
      if (!db.remove(table, id)) ::_exit(14);
    } else {
      report("B drop u - " + s + "\n");
      if (!db.drop_table("u")) ::_exit(15);
    }
    report("E\n");
  }
  ::_exit(0);
}

struct Op {
  std::string kind, table, id;
  int64_t seq = 0;
};

Op parse_op(const std::string& line) {
  std::istringstream in(line.substr(2));
  Op op;
  in >> op.kind >> op.table >> op.id >> op.seq;
  return op;
}

struct Model {
  std::map<Key, json> live;
  std::map<std::string, uint64_t> highest_id;  // per table, ids ever acknowledged
  std::set<std::string> words;                 // every word ever written

  void apply(const Op& op) {
    const std::string word = fmt::format("w{}", op.seq);
    if (op.kind == "insert") {
      json rec = {{"_id", op.id}, {"text", word}, {"body", body(op.seq)}};
      if (op.table == "t") rec["email"] = fmt::format("e{}@x", op.seq);
      live[{op.table, op.id}] = rec;
      highest_id[op.table] =
          std::max<uint64_t>(highest_id[op.table], std::stoull(op.id.substr(op.id.rfind('_') + 1)));
      words.insert(word);
    } else if (op.kind == "update") {
      live[{op.table, op.id}]["text"] = word;
      live[{op.table, op.id}]["body"] = body(op.seq);
      words.insert(word);
    } else if (op.kind == "delete") {
      live.erase({op.table, op.id});
    } else {
      std::erase_if(live, [](const auto& entry) { return entry.first.first == "u"; });
      highest_id.erase("u");
    }
  }
};

void run_kills(const Flushing& flushing) {
  testing::TempDir dir;
  const std::string path = dir.file("records.nvx");
  {
    auto created = Database::create(path);
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->create_table_with_constraints("t", {{"email", ConstraintKind::unique()}}));
    for (int i = 0; i < kQuietTables; ++i) ASSERT_TRUE((*created)->create_table(quiet_table(i)));
  }
  Model model;
  std::mt19937_64 rng(20261214);
  const uint64_t kills = norvane::testing::scaled_count("NORVANE_RECORDS_CRASH_KILLS", kKills, 3);
  for (uint64_t iteration = 0; iteration < kills; ++iteration) {
    // One draw seeds the writer and picks the moment it is killed.
    const uint64_t draw = rng();
    const auto reported_text = testing::run_writer_until_killed(
        draw % 150,
        [&](int report_fd) { run_writer(path, flushing, report_fd, draw, static_cast<int64_t>(iteration) * 1'000'000); });
    ASSERT_TRUE(reported_text.has_value());
    const std::string& reported = *reported_text;

    std::optional<Op> in_flight;
    std::istringstream lines(reported);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("B ")) {
        in_flight = parse_op(line);
      } else if (line == "E" && in_flight) {
        model.apply(*in_flight);
        in_flight.reset();
      }
    }

    auto opened = Database::open(path);
    ASSERT_TRUE(opened) << "iteration " << iteration << ": " << opened.error().to_string();
    Database& db = **opened;
    // After a kill the copy's write-back leaves the pages of one flush: nothing to rebuild.
    ASSERT_FALSE(db.repair_at_open() && db.repair_at_open()->rebuilt)
        << "iteration " << iteration << ": the open rebuilt the tree (" << db.repair_at_open()->why << ")";
    if (in_flight) {
      // The operation cut short may have happened or not; take whichever the file holds.
      Model done = model;
      done.apply(*in_flight);
      model.words.insert(done.words.begin(), done.words.end());
      std::set<Key> touched;
      for (const auto& m : {model.live, done.live}) {
        for (const auto& [key, rec] : m) {
          if ((in_flight->kind == "drop" && key.first == "u") || key == Key{in_flight->table, in_flight->id}) {
            touched.insert(key);
          }
        }
      }
      // A drop cut short that took effect leaves no table behind, and with it goes the
      // table's id counter: the ids it handed out may be handed out again.
      if (in_flight->kind == "drop" && !db.catalogue().tables.contains("u")) model.highest_id.erase("u");
      for (const auto& key : touched) {
        auto actual = db.get(key.first, key.second);
        ASSERT_TRUE(actual);
        const bool was = model.live.contains(key), will = done.live.contains(key);
        if (*actual) {
          ASSERT_TRUE((was && **actual == model.live[key]) || (will && **actual == done.live[key]))
              << "iteration " << iteration << ": " << key.second;
          model.live[key] = **actual;
          if (in_flight->kind == "insert") model.highest_id = done.highest_id;  // the id was handed out
        } else {
          ASSERT_TRUE(!was || !will) << "iteration " << iteration << ": " << key.second;
          model.live.erase(key);
        }
      }
    }
    std::map<std::string, uint64_t> live_count;
    std::map<std::string, Key> word_owner;
    for (const auto& [key, rec] : model.live) {
      auto actual = db.get(key.first, key.second);
      ASSERT_TRUE(actual);
      ASSERT_TRUE(actual->has_value()) << "iteration " << iteration << ": lost " << key.second;
      ASSERT_EQ(**actual, rec) << "iteration " << iteration << ": " << key.second;
      ++live_count[key.first];
      word_owner[rec["text"].get<std::string>()] = key;
    }
    std::set<std::string> tables = {"t", "u"};
    for (int i = 0; i < kQuietTables; ++i) {
      tables.insert(quiet_table(i));
      EXPECT_TRUE(db.catalogue().tables.contains(quiet_table(i))) << "iteration " << iteration;
    }
    for (const std::string& table : tables) {
      if (!db.catalogue().tables.contains(table)) {
        EXPECT_EQ(live_count[table], 0u) << "iteration " << iteration;
        continue;
      }
      EXPECT_EQ(db.count(table).value(), live_count[table]) << "iteration " << iteration << ": " << table;
      EXPECT_GE(testing::id_counter(db.catalogue(), table), model.highest_id[table]) << "iteration " << iteration << ": " << table;
    }
    for (const auto& word : model.words) {
      std::vector<std::string> expected;
      if (auto it = word_owner.find(word); it != word_owner.end()) expected.push_back(it->second.first + ":" + it->second.second);
      std::vector<std::string> found;
      for (const auto& hit : db.search(word)) found.push_back(hit.key);
      ASSERT_EQ(found, expected) << "iteration " << iteration << ": search " << word;
    }
    int probes = 0;
    for (const auto& [key, rec] : model.live) {
      if (key.first != "t" || ++probes > 5) continue;
      const json clash = {{"email", rec["email"]}, {"text", "clash"}};
      EXPECT_FALSE(db.insert("t", clash).has_value()) << "iteration " << iteration << ": unique " << rec["email"];
    }
    // What the integrity check looks at: every reachable page, and each table's records
    // against the catalogue's count.
    EXPECT_TRUE(db.tree().check_structure(db.file()).ok()) << "iteration " << iteration;
    for (const auto& [table, counted] : db.catalogue().row_counts) {
      auto rows = db.scan_table(table);
      ASSERT_TRUE(rows);
      EXPECT_EQ(static_cast<int64_t>(rows->size()), counted) << "iteration " << iteration << ": " << table;
    }
    // The file takes more writes: one more insert, acknowledged like the writer's.
    const int64_t seq = static_cast<int64_t>(iteration) * 1'000'000 + 999'999;
    const std::string s = std::to_string(seq);
    auto id = db.insert("t", json{{"email", "e" + s + "@x"}, {"text", "w" + s}, {"body", body(seq)}});
    ASSERT_TRUE(id) << "iteration " << iteration << ": " << id.error().to_string();
    model.apply(Op{"insert", "t", *id, seq});
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(DatabaseRecordsCrashTest, AcknowledgedRecordOperationsSurviveSigkill) {
  const Flushing cases[] = {
      {"pages kept until the batched sync", kSyncBatched, Database::kDirtyPageCapBytes},
      {"sync after every write", kSyncEveryWrite, Database::kDirtyPageCapBytes},
      {"flushes by a small memory cap", kSyncBatched, 16 * 4096},
  };
  for (const Flushing& flushing : cases) {
    SCOPED_TRACE(flushing.name);
    run_kills(flushing);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace norvane::storage
