// Replay of the log at open, the recount, and what a crash may and may not lose.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#include "database_test_support.h"
#include "norvane_db.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "support/child_process.h"
#include "support/file_call_faults.h"
#include "util/binary_codec.h"
#include "util/events.h"

namespace norvane::storage {
namespace {

std::unique_ptr<Database> must(DbResult<std::unique_ptr<Database>> db) {
  EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

WalEntry log_record(WalOp op, uint64_t txn, std::string table, std::string key, std::optional<std::string> value,
                    std::optional<std::string> old_value = std::nullopt) {
  return WalEntry::make(0, op, txn, std::move(table), std::move(key), std::move(value), std::move(old_value));
}

class DatabaseRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = must(Database::create(path_));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->put("orders", "orders_1", R"({"n":1})"));
    db->change_catalogue().auto_ids["orders"] = 1;
  }  // closed cleanly: the log is empty

  // Appends records to the log of the closed database, as writes whose pages never
  // reached the file would have left it.
  void append_to_log(const std::vector<WalEntry>& entries) {
    auto wal = Wal::open(path_ + ".wal");
    ASSERT_TRUE(wal);
    for (const auto& e : entries) ASSERT_TRUE(wal->append(e));
  }

  // A process that writes `count` records into "bulk", flushes the pages once after record
  // `flushed` (which puts page 0's unclean mark on disk too), and is killed.
  void crash_after_writing(int count, int flushed) {
    const int rc = testing::run_as_crashing_process([&] {
      auto db = Database::open(path_);
      if (!db) return 1;
      for (int i = 0; i < count; ++i) {
        if (!(*db)->put("bulk", "bulk_" + std::to_string(i), std::string(100, 'x'))) return 2;
        if (i == flushed && !(*db)->flush_pages()) return 3;
      }
      testing::crash_now();
    });
    ASSERT_EQ(rc, 0);
  }

  std::optional<std::string> raw(Database& db, std::string_view table, std::string_view id) {
    auto v = db.get_raw(table, id);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.file("recover.nvx");
};

TEST_F(DatabaseRecoveryTest, ReplayAppliesWritesAndRaisesCountersAndCounts) {
  append_to_log({
      log_record(WalOp::Insert, 0, "orders", "orders_42", R"({"n":42})"),
      log_record(WalOp::Insert, 0, "orders", "orders_2", R"({"n":2})"),
      log_record(WalOp::Update, 0, "orders", "orders_2", R"({"n":22})", R"({"n":2})"),
      log_record(WalOp::Delete, 0, "orders", "orders_1", std::nullopt, R"({"n":1})"),
      log_record(WalOp::Insert, 0, "_sys_metadata", "note:with:colons", "x"),
  });
  auto db = must(Database::open(path_));
  ASSERT_TRUE(db);
  EXPECT_EQ(raw(*db, "orders", "orders_42"), R"({"n":42})");
  EXPECT_EQ(raw(*db, "orders", "orders_2"), R"({"n":22})");
  EXPECT_EQ(raw(*db, "orders", "orders_1"), "") << "a replayed delete reads as absent";
  EXPECT_EQ(raw(*db, "_sys_metadata", "note:with:colons"), "x");
  EXPECT_EQ(db->catalogue().auto_ids.at("orders"), 42u);
  EXPECT_EQ(db->catalogue().row_counts.at("orders"), 2) << "the recount counts the live records";
  EXPECT_FALSE(db->catalogue().tables.contains("_sys_metadata") && db->catalogue().auto_ids.contains("_sys_metadata"));
  EXPECT_FALSE(db->catalogue().row_counts.contains("_sys_metadata"));
}

TEST_F(DatabaseRecoveryTest, CounterPassReadsTheTextAfterTheLastUnderscore) {
  struct Case {
    std::string key;
    std::optional<uint64_t> number;
  };
  const std::vector<Case> cases = {{"a_b_c_7", 7}, {"x_+7", 7}, {"x_", std::nullopt}, {"x_7a", std::nullopt},
                                   {"plain", std::nullopt}, {"x_18446744073709551615", UINT64_MAX},
                                   {"x_18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(generated_id_number(c.key), c.number) << c.key;

  append_to_log({log_record(WalOp::Insert, 0, "items", "a_b_c_7", "{}"),
                 log_record(WalOp::Insert, 0, "items", "x_7a", "{}")});
  auto db = must(Database::open(path_));
  EXPECT_EQ(db->catalogue().auto_ids.at("items"), 7u);
}

TEST_F(DatabaseRecoveryTest, UncommittedTransactionRecordsAreNotApplied) {
  append_to_log({
      log_record(WalOp::Insert, 9, "pending", "pending_5", R"({"p":1})"),
      log_record(WalOp::Insert, 8, "done", "done_3", R"({"d":1})"),
      log_record(WalOp::Commit, 8, "", "", std::nullopt),
  });
  auto db = must(Database::open(path_));
  EXPECT_FALSE(raw(*db, "pending", "pending_5"));
  EXPECT_TRUE(db->catalogue().tables.contains("pending")) << "its table is still registered";
  EXPECT_EQ(db->catalogue().auto_ids.at("pending"), 5u) << "and its id is never handed out again";
  EXPECT_EQ(raw(*db, "done", "done_3"), R"({"d":1})");
}

TEST_F(DatabaseRecoveryTest, RecordsBeforeTheLastCheckpointAreNotReplayed) {
  append_to_log({
      log_record(WalOp::Insert, 0, "old", "old_1", "{}"),
      log_record(WalOp::Checkpoint, 0, "", "", std::nullopt),
      log_record(WalOp::Insert, 0, "new", "new_1", "{}"),
  });
  auto db = must(Database::open(path_));
  EXPECT_FALSE(raw(*db, "old", "old_1"));
  EXPECT_FALSE(db->catalogue().tables.contains("old"));
  EXPECT_TRUE(raw(*db, "new", "new_1"));
}

std::string framed(const std::string& payload) {
  const uint32_t length = static_cast<uint32_t>(payload.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + payload;
}

// The log is the only copy of the writes since the last flush: a damaged frame in the
// middle (no checkpoint record before it) ends the replay there, everything before it is
// applied, whatever the log's recovery mode, the log is cut back so that writes after the
// open are replayed, and the cut is announced with the records it dropped.
TEST_F(DatabaseRecoveryTest, ReplayAppliesEveryGoodRecordBeforeTheFirstDamagedFrame) {
  const std::string third = WalEntry::make(3, WalOp::Insert, 0, "orders", "orders_9", "{}", std::nullopt).encode();
  std::string bad_checksum = third;
  bad_checksum.back() ^= 0x5a;  // the stored checksum
  struct Case {
    const char* name;
    std::string damaged;  // the bytes of the third frame
    const char* damage;   // how the warning describes it
  };
  const Case cases[] = {
      {"checksum does not match", framed(bad_checksum), "checksum mismatch at LSN 3"},
      {"record does not decode", framed(std::string(third.size(), '\xff')), "a record does not decode: "},
      {"length above the cap", std::string("\x01\x00\x00\x05", 4) + third, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".wal");
    SetUp();
    std::filesystem::remove(path_ + ".wal");
    append_to_log({log_record(WalOp::Insert, 0, "orders", "orders_8", "{}"),
                   log_record(WalOp::Update, 0, "orders", "orders_1", R"({"n":11})", R"({"n":1})")});
    const std::string good = testing::read_file(path_ + ".wal");
    const std::string after = WalEntry::make(4, WalOp::Insert, 0, "orders", "orders_10", "{}", std::nullopt).encode();
    testing::write_file(path_ + ".wal", good + c.damaged + framed(after));

    const int rc = testing::run_as_crashing_process([&] {
      std::vector<std::string> warnings;
      util::ScopedEventReceiver receiver([&](const util::Event& e) {
        if (e.level == util::EventLevel::Warn) warnings.emplace_back(e.message);
      });
      auto db = Database::open(path_);
      if (!db) return 1;
      const std::string expected_warning =
          std::string("WAL replay stopped at a damaged record after 2 good records (") + (c.damage ? c.damage : "");
      if (c.damage && (warnings.empty() || !warnings.front().starts_with(expected_warning))) return 6;
      if (raw(**db, "orders", "orders_8") != "{}" || raw(**db, "orders", "orders_1") != R"({"n":11})") return 2;
      if (raw(**db, "orders", "orders_9") || raw(**db, "orders", "orders_10")) return 3;  // after the damage
      if (testing::id_counter((*db)->catalogue(), "orders") != 8) return 4;
      // Announced with the byte and the one record the cut dropped.
      const std::string cut = "; 1 readable records from byte " + std::to_string(good.size()) + " on were cut off";
      if (std::ranges::none_of(warnings, [&](const std::string& w) { return w.ends_with(cut); })) return 7;
      // A write after the open must be replayed by the next one.
      if (!(*db)->insert("orders", nlohmann::json{{"n", 12}})) return 5;
      testing::crash_now();
    });
    ASSERT_EQ(rc, 0);
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    EXPECT_EQ(raw(*db, "orders", "orders_1"), R"({"n":11})");
    EXPECT_EQ(raw(*db, "orders", "orders_9"), R"({"_id":"orders_9","n":12})");
    EXPECT_EQ(db->count("orders").value(), 3u);
    EXPECT_TRUE(db->tree().check_structure(db->file()).ok());
  }
}

// A log that is there but cannot be read may hold acknowledged writes the file lacks: the
// open fails and changes nothing, rather than open an older state.
TEST_F(DatabaseRecoveryTest, LogThatCannotBeReadFailsTheOpen) {
  std::filesystem::remove(path_ + ".wal");
  std::filesystem::create_directory(path_ + ".wal");
  const auto before = testing::folder_files(dir_.path());
  auto db = Database::open(path_);
  ASSERT_FALSE(db);
  // Not damage: an I/O failure with the system's reason, coded as the page file's would be.
  EXPECT_EQ(db.error().kind(), DbErrorKind::Io) << db.error().to_string();
  EXPECT_EQ(db.error().io_errno(), EISDIR) << db.error().to_string();
  EXPECT_TRUE(db.error().message().starts_with("Log '" + path_ + ".wal' cannot be read: ")) << db.error().message();
  EXPECT_EQ(testing::folder_files(dir_.path()), before);
}

TEST_F(DatabaseRecoveryTest, DroppedTableStaysDroppedAfterACrash) {
  const int rc = testing::run_as_crashing_process([&] {
    auto db = Database::open(path_);
    if (!db) return 1;
    // A drop as the record operations do it: delete marks, then the catalogue without it.
    if (!(*db)->put("orders", "orders_1", "")) return 2;
    (*db)->change_catalogue().tables.erase("orders");
    (*db)->change_catalogue().auto_ids.erase("orders");
    (*db)->change_catalogue().row_counts.erase("orders");
    if (!(*db)->save_catalogue()) return 3;
    testing::crash_now();
  });
  ASSERT_EQ(rc, 0);
  auto db = must(Database::open(path_));
  EXPECT_FALSE(db->catalogue().tables.contains("orders"));
  EXPECT_FALSE(raw(*db, "orders", "orders_1").value_or("").size());
}

TEST_F(DatabaseRecoveryTest, DropCutOffBeforeItsCountRowLeavesNoCountBehind) {
  {
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    db->change_catalogue().row_counts["orders"] = 1;
  }
  // The drop's log records as a crash mid-write leaves them: the delete mark and the
  // catalogue without the table, but not the count row that came last.
  append_to_log({log_record(WalOp::Delete, 0, "orders", "orders_1", std::nullopt),
                 log_record(WalOp::Insert, 0, std::string(kMetadataTable), std::string(kTablesRow),
                            encode_table_set({std::string(kMetadataTable)})),
                 log_record(WalOp::Insert, 0, std::string(kMetadataTable), std::string(kAutoIdsRow), encode_auto_ids({}))});
  auto db = must(Database::open(path_));
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->catalogue().tables.contains("orders"));
  EXPECT_FALSE(db->catalogue().row_counts.contains("orders"));
  EXPECT_EQ(db->count("orders").value_or(99), 0u);
  // Made again, the table counts only its new record.
  ASSERT_TRUE(db->insert("orders", nlohmann::json{{"n", 2}}));
  EXPECT_EQ(db->count("orders").value_or(99), 1u);
}

TEST_F(DatabaseRecoveryTest, TableWrittenAfterTheLastCatalogueSaveIsKept) {
  const int rc = testing::run_as_crashing_process([&] {
    auto db = Database::open(path_);
    if (!db || !(*db)->put("fresh", "fresh_1", "{}")) return 1;
    testing::crash_now();  // before its catalogue save
  });
  ASSERT_EQ(rc, 0);
  auto db = must(Database::open(path_));
  EXPECT_TRUE(db->catalogue().tables.contains("fresh"));
  EXPECT_EQ(db->catalogue().row_counts.at("fresh"), 1);
  EXPECT_EQ(db->catalogue().auto_ids.at("fresh"), 1u);
}

TEST_F(DatabaseRecoveryTest, UniqueValuesLoggedAfterTheLastConstraintSaveStayRegistered) {
  {
    auto db = must(Database::open(path_));
    ASSERT_FALSE(db->change_constraints().add_unique_constraint("users", "email"));
    ASSERT_TRUE(db->save_constraints());
  }
  append_to_log({
      log_record(WalOp::Insert, 0, "users", "users_1", R"({"_id":"users_1","email":"a@x"})"),
      log_record(WalOp::Insert, 0, "users", "users_2", R"({"_id":"users_2","email":"b@x"})"),
      log_record(WalOp::Update, 0, "users", "users_2", R"({"_id":"users_2","email":"c@x"})",
                 R"({"_id":"users_2","email":"b@x"})"),
  });
  auto db = must(Database::open(path_));
  EXPECT_TRUE(db->constraints().check_unique("users", "email", "a@x"));
  EXPECT_TRUE(db->constraints().check_unique("users", "email", "c@x"));
  EXPECT_FALSE(db->constraints().check_unique("users", "email", "b@x")) << "the update released the old value";
  db.reset();
  db = must(Database::open(path_));
  EXPECT_TRUE(db->constraints().check_unique("users", "email", "a@x")) << "saved by the replay";
}

// A record write logs its record and nothing else: the catalogue and the constraints rows
// are logged only by the writes a replay cannot derive from records (a table made, a
// constraint defined, a table dropped), and written at the next flush otherwise.
TEST_F(DatabaseRecoveryTest, OnlyDefinitionsLogTheEngineRows) {
  using Db = std::unique_ptr<Database>;
  const std::set<std::string> catalogue = {"auto_ids", "row_counts", "tables"};
  const std::set<std::string> catalogue_and_rules = {"auto_ids", "constraints", "row_counts", "tables"};
  const struct {
    const char* write;
    std::function<bool(Db&)> run;
    std::set<std::string> logged;  // the engine rows in the log after it
  } cases[] = {
      {"insert", [](Db& db) { return db->insert("users", nlohmann::json{{"email", "b@x"}}).has_value(); }, {}},
      {"insert refused by the unique check",
       [](Db& db) { return !db->insert("users", nlohmann::json{{"email", "a@x"}}).has_value(); }, {}},
      {"update releasing a unique value",
       [](Db& db) { return db->update("users", "users_1", nlohmann::json{{"email", "c@x"}}).value_or(false); }, {}},
      {"delete releasing a unique value", [](Db& db) { return db->remove("users", "users_1").value_or(false); }, {}},
      {"record restored under its id",
       [](Db& db) {
         return db->restore_record("users", "users_5", R"({"_id":"users_5","email":"d@x"})",
                                   nlohmann::json{{"_id", "users_5"}, {"email", "d@x"}})
             .has_value();
       },
       {}},
      {"insert into a new table (made on the way)",
       [](Db& db) { return db->insert("fresh", nlohmann::json{{"n", 1}}).has_value(); }, catalogue},
      {"table made", [](Db& db) { return db->create_table("empty").has_value(); }, catalogue},
      {"constraint defined",
       [](Db& db) {
         return db->create_table_with_constraints("accounts", {{"name", ConstraintKind::unique()}}).has_value();
       },
       catalogue_and_rules},
      {"table dropped", [](Db& db) { return db->drop_table("users").has_value(); }, catalogue},
  };
  {
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db->create_table_with_constraints("users", {{"email", ConstraintKind::unique()}}));
    ASSERT_TRUE(db->insert("users", nlohmann::json{{"email", "a@x"}}));
  }
  const auto saved = testing::folder_files(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    for (const auto& [name, bytes] : saved) testing::write_file((dir_.path() / name).string(), bytes);
    auto db = must(Database::open(path_));
    ASSERT_TRUE(c.run(db));
    bool missing = false;
    auto log = Wal::inspect(path_ + ".wal", &missing);
    ASSERT_TRUE(log);
    std::set<std::string> logged;
    for (const auto& e : log->records) {
      if (e.table == kMetadataTable && !e.key.starts_with("_fts:")) logged.insert(e.key);
    }
    EXPECT_EQ(logged, c.logged);
  }
}

// A log written when every record write also logged the catalogue and constraints rows
// after its record: the open takes the last rows it holds, and the records after them.
TEST_F(DatabaseRecoveryTest, AnOlderLogWithEngineRowsAfterEveryWriteStillReplays) {
  {
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db->create_table_with_constraints("users", {{"email", ConstraintKind::unique()}}));
    ASSERT_TRUE(db->insert("users", nlohmann::json{{"email", "a@x"}}));  // users_1
  }
  // The rows as such a log held them: the catalogue and the registry after each write, the
  // registry's values inside the constraints row.
  ConstraintManager rules;
  ASSERT_FALSE(rules.add_unique_constraint("users", "email"));
  auto constraints_row = [&] {
    std::string row = rules.encode();
    row.resize(row.size() - 8);  // the one column's empty set: its values instead
    const auto values = rules.unique_values_of("users", "email")->sorted();
    util::BinaryWriter w(row);
    w.count(values.size());
    for (const auto& value : values) w.text(value);
    return row;
  };
  auto rows = [&](const TableSet& tables, const AutoIdMap& ids, const RowCountMap& counts) {
    const std::string meta(kMetadataTable);
    return std::vector<WalEntry>{
        log_record(WalOp::Insert, 0, meta, std::string(kConstraintsRow), constraints_row()),
        log_record(WalOp::Insert, 0, meta, std::string(kTablesRow), encode_table_set(tables)),
        log_record(WalOp::Insert, 0, meta, std::string(kAutoIdsRow), encode_auto_ids(ids)),
        log_record(WalOp::Insert, 0, meta, std::string(kRowCountsRow), encode_row_counts(counts))};
  };
  std::vector<WalEntry> log;
  auto add = [&](std::vector<WalEntry> more) { log.insert(log.end(), more.begin(), more.end()); };
  const std::string a = R"({"_id":"users_1","email":"a@x"})";
  const std::string b = R"({"_id":"users_2","email":"b@x"})";
  rules.add_unique_value("users", "email", "a@x");
  rules.add_unique_value("users", "email", "b@x");
  add({log_record(WalOp::Insert, 0, "users", "users_2", b)});
  add(rows({"_sys_metadata", "orders", "users"}, {{"orders", 1}, {"users", 2}}, {{"users", 2}}));
  rules.remove_unique_value("users", "email", "a@x");
  add({log_record(WalOp::Delete, 0, "users", "users_1", std::nullopt, a)});
  add(rows({"_sys_metadata", "orders", "users"}, {{"orders", 1}, {"users", 2}}, {{"users", 1}}));
  add({log_record(WalOp::Insert, 0, "logs", "logs_3", R"({"_id":"logs_3"})")});
  add(rows({"_sys_metadata", "logs", "orders", "users"}, {{"logs", 3}, {"orders", 1}, {"users", 2}},
           {{"logs", 1}, {"users", 1}}));
  // The last two writes lost their rows to the crash.
  add({log_record(WalOp::Insert, 0, "users", "users_3", R"({"_id":"users_3","email":"c@x"})"),
       log_record(WalOp::Delete, 0, "users", "users_2", std::nullopt, b),
       log_record(WalOp::Insert, 0, "later", "later_4", R"({"_id":"later_4"})")});
  append_to_log(log);

  auto db = must(Database::open(path_));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->list_tables(), (std::vector<std::string>{"_sys_metadata", "later", "logs", "orders", "users"}));
  EXPECT_EQ(testing::id_counter(db->catalogue(), "users"), 3u);
  EXPECT_EQ(testing::id_counter(db->catalogue(), "logs"), 3u);
  EXPECT_EQ(testing::id_counter(db->catalogue(), "later"), 4u);
  EXPECT_EQ(db->count("users").value(), 1u);
  EXPECT_EQ(db->count("later").value(), 1u);
  const auto* emails = db->constraints().unique_values_of("users", "email");
  ASSERT_NE(emails, nullptr);
  EXPECT_EQ(*emails, (ConstraintManager::ValueSet{"c@x"}));
  EXPECT_TRUE(db->insert("users", nlohmann::json{{"email", "b@x"}}));
  EXPECT_FALSE(db->insert("users", nlohmann::json{{"email", "c@x"}}));
}

TEST_F(DatabaseRecoveryTest, UncleanShutdownIsMarkedAndClearedByACleanClose) {
  ASSERT_NO_FATAL_FAILURE(crash_after_writing(300, 150));
  EXPECT_EQ(testing::read_file(path_)[20], '\x01');
  {
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    auto rows = db->scan_table("bulk");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 300u);
    EXPECT_TRUE(db->tree().check_structure(db->file()).ok());
  }
  EXPECT_EQ(testing::read_file(path_)[20], '\0');
}

TEST_F(DatabaseRecoveryTest, FailedCatalogueLoadChangesNothing) {
  const int rc = testing::run_as_crashing_process([&] {
    auto db = Database::open(path_);
    if (!db || !(*db)->put("_sys_metadata", "tables", "\x05") || !(*db)->flush_pages()) return 1;
    testing::crash_now();
  });
  ASSERT_EQ(rc, 0);
  const auto before = testing::folder_files(dir_.path());
  auto db = Database::open(path_);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DbErrorKind::Corrupted);
  EXPECT_TRUE(db.error().message().starts_with("Failed to deserialize tables: ")) << db.error().message();
  EXPECT_EQ(testing::folder_files(dir_.path()), before);
}

// What an open on a full disk answered, through the C interface: refused (its coded error),
// or opened read-only (its error, the count it reads and whether it takes a write).
nlohmann::json open_on_a_full_disk(const std::string& path) {
  NorvaneHandle* h = norvane_open(path.c_str());
  const char* error = norvane_last_error();
  const char* record = norvane_last_error_json();
  const auto details = nlohmann::json::parse(record != nullptr ? record : "", nullptr, false);
  nlohmann::json out = {{"opened", h != nullptr},
                        {"error", error != nullptr ? error : ""},
                        {"code", details.is_discarded() ? "" : details.value("code", "")}};
  if (h != nullptr) {
    out["count"] = norvane_count(h, "bulk");
    char* id = norvane_insert(h, "bulk", "{}");
    out["wrote"] = id != nullptr;
    out["write_error"] = id == nullptr && norvane_last_error() != nullptr ? norvane_last_error() : "";
    norvane_free_string(id);
    norvane_close(h);
  }
  return out;
}

// An open after a crash replays the log, rebuilds the rows derived from it (names, counters,
// counts, unique values) and makes all of it durable with a flush that keeps the log and
// leaves a checkpoint record in it: the one record the open appends. On a full disk, an
// open refused while it replays (it cannot grow the page file) answers a file error and
// changes no file. Once the replay is done the open goes through: when its rows or its
// flush cannot be written it opens to be read, its writes refused with the cause, which is
// also the last error of the open, and gives the page file's reserved room back at its
// close; a checkpoint record that cannot be appended after a durable flush is dropped (the
// next replay goes over the same records again). Either way the next open recovers
// everything.
TEST_F(DatabaseRecoveryTest, AnOpenAfterACrashOnAFullDiskChangesNoFileOrOpensReadOnly) {
  // Records in the log beside a page 0 marked unclean: the open both replays and recounts,
  // and its replay grows the page file more than once.
  constexpr int kRecords = 120;
  ASSERT_NO_FATAL_FAILURE(crash_after_writing(kRecords, 30));
  const auto image = testing::folder_files(dir_.path());
  auto restore = [&] {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    for (const auto& [name, bytes] : image) testing::write_file((dir_.path() / name).string(), bytes);
  };
  std::vector<uint64_t> growths;  // the open's length changes and writes, by call
  uint64_t closed_length = 0;     // the page file's length after an open and a close
  {
    norvane::testing::FileCallFaults seen;
    seen.phase("open");
    {
      auto db = must(Database::open(path_));
      ASSERT_TRUE(db);
      seen.phase("close");
    }
    int log_writes = 0;
    for (size_t i = 0; i < seen.calls().size(); ++i) {
      const auto& call = seen.calls()[i];
      if (call.phase != "open") continue;
      if (call.kind == io::FileCall::Write && call.file == "recover.nvx.wal") ++log_writes;
      if (call.kind == io::FileCall::Resize || call.kind == io::FileCall::Write) growths.push_back(i);
    }
    EXPECT_EQ(log_writes, 1) << "the open logs its checkpoint record, and nothing else";
    closed_length = testing::file_size(path_);
  }
  ASSERT_FALSE(growths.empty());
  // Each row fills the disk in its own way: ENOSPC given by FileCallFaults to the n-th
  // length change or write of the open (a file cut shorter needs no space: later calls
  // are made), or a file size limit at the page file's length in a child process
  // (RLIMIT_FSIZE, with SIGXFSZ ignored), which no growth of the page file passes.
  struct Row {
    std::string name;
    std::string cause;
    std::function<nlohmann::json()> open;
  };
  std::vector<Row> rows;
  for (const uint64_t index : growths) {
    rows.push_back({"no space from call " + std::to_string(index), "No space left on device", [this, index] {
                      norvane::testing::FileCallFaults faults;
                      faults.refuse(index, ENOSPC);
                      auto out = open_on_a_full_disk(path_);
                      EXPECT_TRUE(faults.refused());
                      return out;
                    }});
  }
  rows.push_back({"a file size limit at the page file's length", "File too large", [this] {
                    const uint64_t limit = testing::file_size(path_);
                    const std::string text = norvane::testing::text_from_child(
                        [limit] {
                          ::signal(SIGXFSZ, SIG_IGN);
                          const rlimit rl{limit, limit};
                          return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
                        },
                        [this] { return open_on_a_full_disk(path_).dump(); });
                    return nlohmann::json::parse(text, nullptr, false);
                  }});
  int read_only = 0;
  int refused = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    restore();
    const nlohmann::json got = row.open();
    ASSERT_TRUE(got.is_object()) << got.dump();
    const std::string error = got.value("error", "");
    if (got.value("opened", false)) {
      EXPECT_EQ(got.value("count", -1), kRecords);
      if (!error.empty()) {
        ++read_only;
        EXPECT_NE(error.find("read-only"), std::string::npos) << error;
        EXPECT_NE(error.find(row.cause), std::string::npos) << error;
        EXPECT_FALSE(got.value("wrote", true));
      } else if (!got.value("wrote", false)) {
        // A failure the open could drop (the checkpoint record after a durable flush):
        // the first write meets the full disk.
        EXPECT_NE(got.value("write_error", "").find(row.cause), std::string::npos) << got.dump();
      }
      EXPECT_LE(testing::file_size(path_), closed_length) << "the open kept its reserved room";
    } else {
      EXPECT_NE(error.find(row.cause), std::string::npos) << error;
      ++refused;
      EXPECT_EQ(got.value("code", ""), "NVX-IO-099") << error;
      EXPECT_EQ(testing::differing_files(image, testing::folder_files(dir_.path())), "")
          << "the refused open changed a file";
    }
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count("bulk").value_or(0), static_cast<uint64_t>(kRecords) + (got.value("wrote", false) ? 1 : 0));
    EXPECT_FALSE(db->write_failure());
  }
  EXPECT_GT(read_only, 0) << "no refusal came after the replay";
  EXPECT_GT(refused, 0) << "no refusal came while the replay grew the page file";
}

// The counter pass raises only the counters of tables the catalogue holds, from the records
// after the last counters it replays: a table dropped before a kill (and made again before
// or after it) counts its ids from 1, as it does without the kill.
TEST_F(DatabaseRecoveryTest, ADroppedTableCountsFromOneAfterAKill) {
  const auto saved = testing::folder_files(dir_.path());
  for (const bool made_again_before_the_kill : {false, true}) {
    SCOPED_TRACE(made_again_before_the_kill ? "dropped, made again, killed" : "dropped, killed, made again");
    for (const auto& [name, bytes] : saved) testing::write_file((dir_.path() / name).string(), bytes);
    ASSERT_EQ(testing::run_as_crashing_process([&] {
                auto db = Database::open(path_);
                if (!db) return 1;
                for (int i = 0; i < 5; ++i) {
                  if (!(*db)->insert("orders", nlohmann::json{{"n", i}})) return 2;
                }
                if (!(*db)->drop_table("orders")) return 3;
                if (made_again_before_the_kill && !(*db)->create_table("orders")) return 4;
                testing::crash_now();
              }),
              0);
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->catalogue().tables.contains("orders"), made_again_before_the_kill);
    if (!made_again_before_the_kill) {
      EXPECT_FALSE(db->catalogue().auto_ids.contains("orders"));
      ASSERT_TRUE(db->create_table("orders"));
    }
    EXPECT_EQ(db->insert("orders", nlohmann::json{{"n", 9}}).value_or(""), "orders_1");
  }
}

struct DamagedRow {
  std::string row;
  std::optional<std::string> error;  // nullopt: the open succeeds
};

TEST_F(DatabaseRecoveryTest, DamagedEngineRows) {
  const std::vector<DamagedRow> cases = {
      {"auto_ids", "Database corrupted: Failed to deserialize auto_ids: io error: unexpected end of file"},
      {"constraints", "Database corrupted: Failed to deserialize constraints"},
      {"__unique_values:x",
       "Database corrupted: Failed to deserialize constraints: a row named '_sys_metadata:__unique_values:x'"},
      {"row_counts", std::nullopt},
      {"__indexes", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("damaged.nvx");
    ASSERT_EQ(testing::run_as_crashing_process([&] {
                auto db = Database::create(path);
                if (!db || !(*db)->put("t", "t_1", "{}") || !(*db)->put("_sys_metadata", c.row, "\x05[") ||
                    !(*db)->flush_pages()) {
                  return 1;
                }
                testing::crash_now();
              }),
              0);
    const auto before = testing::folder_files(dir.path());
    auto db = Database::open(path);
    if (c.error) {
      ASSERT_FALSE(db) << c.row;
      EXPECT_EQ(db.error().to_string(), *c.error);
      EXPECT_EQ(testing::folder_files(dir.path()), before) << c.row << ": the refused open changed a file";
    } else {
      ASSERT_TRUE(db) << c.row << ": " << db.error().to_string();
      EXPECT_EQ((*db)->catalogue().row_counts.at("t"), 1) << c.row;
    }
  }
}

// An open after a clean close trusts the counts the close wrote, whatever the file holds;
// an open after a crash counts the records again. Here the saved count of "orders" is two
// short (a put adds a record without counting it, as does the fixture's), so the two tell
// apart which one an open did.
TEST_F(DatabaseRecoveryTest, ACleanOpenTrustsTheSavedCountsAndAnOpenAfterACrashRecounts) {
  {
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert("orders", nlohmann::json{{"n", 2}}));
    ASSERT_TRUE(db->put("orders", "hand_made", R"({"n":3})"));
    ASSERT_EQ(db->count("orders").value(), 1u) << "the puts are not counted";
  }  // saved: 1; in the tree: orders_1, orders_2 and hand_made
  const struct {
    const char* before;
    std::function<int()> session;  // a process that opens the file and ends without closing it
    uint64_t expected;
  } cases[] = {
      {"a clean close", [] { return 0; }, 1},
      {"an open without writes, killed",
       [&] {
         auto db = Database::open(path_);
         if (!db) return 1;
         testing::crash_now();
       },
       1},
      {"an insert, killed",
       [&] {
         auto db = Database::open(path_);
         if (!db || !(*db)->insert("orders", nlohmann::json{{"n", 4}})) return 1;
         testing::crash_now();
       },
       4},
      {"an insert flushed, killed",
       [&] {
         auto db = Database::open(path_);
         if (!db || !(*db)->insert("orders", nlohmann::json{{"n", 4}}) || !(*db)->sync()) return 1;
         testing::crash_now();
       },
       4},
  };
  const auto saved = testing::folder_files(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    for (const auto& [name, bytes] : saved) testing::write_file((dir_.path() / name).string(), bytes);
    ASSERT_EQ(testing::run_as_crashing_process(c.session), 0);
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count("orders").value(), c.expected);
  }
}

}  // namespace
}  // namespace norvane::storage
