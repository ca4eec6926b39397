// Replay of the log at open, the recount, and what a crash may and may not lose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "support/file_call_faults.h"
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
    db->catalogue().auto_ids["orders"] = 1;
    db->mark_catalogue_dirty();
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
      if ((*db)->catalogue().auto_ids["orders"] != 8) return 4;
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
    (*db)->catalogue().tables.erase("orders");
    (*db)->catalogue().auto_ids.erase("orders");
    (*db)->catalogue().row_counts.erase("orders");
    (*db)->mark_catalogue_dirty();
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
    db->catalogue().row_counts["orders"] = 1;
    db->mark_catalogue_dirty();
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
    ASSERT_FALSE(db->constraints().add_unique_constraint("users", "email"));
    db->mark_constraints_dirty();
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

// The catalogue saves that end a recovery (the replayed catalogue, then the recount's) are
// written like any other rows, through the log: one that fails fails the open, and the
// next open recovers everything.
TEST_F(DatabaseRecoveryTest, ACatalogueSaveThatFailsAtTheEndOfRecoveryFailsTheOpen) {
  // Records in the log beside a page 0 marked unclean: the open both replays and recounts.
  ASSERT_NO_FATAL_FAILURE(crash_after_writing(60, 30));
  const auto image = testing::folder_files(dir_.path());
  auto restore = [&] {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    for (const auto& [name, bytes] : image) testing::write_file((dir_.path() / name).string(), bytes);
  };
  std::vector<uint64_t> log_writes;  // the open's writes to the log, by call
  {
    norvane::testing::FileCallFaults seen;
    auto db = must(Database::open(path_));
    for (size_t i = 0; i < seen.calls().size(); ++i) {
      if (seen.calls()[i].kind == io::FileCall::Write && seen.calls()[i].file == "recover.nvx.wal") log_writes.push_back(i);
    }
  }
  ASSERT_EQ(log_writes.size(), 2u) << "the replayed catalogue's rows, then the recount's";
  for (const uint64_t index : log_writes) {
    SCOPED_TRACE(index);
    restore();
    {
      norvane::testing::FileCallFaults faults;
      faults.refuse(index, ENOSPC);
      auto db = Database::open(path_);
      EXPECT_TRUE(faults.refused());
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().kind(), DbErrorKind::Io) << db.error().to_string();
      EXPECT_EQ(db.error().io_errno(), ENOSPC) << db.error().to_string();
    }
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->count("bulk").value_or(0), 60u);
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

// After a clean close the open leaves the recount until the counts are read or a write
// comes. Whatever comes first must see what a recount at open gives: here the saved count
// of "orders" is one short (a put adds a record without counting it), so an answer taken
// from the saved counts, or a recount made after the write, is off by one.
TEST_F(DatabaseRecoveryTest, CountsAfterACleanOpenAreTheRecountsWhateverComesFirst) {
  {
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert("orders", nlohmann::json{{"n", 2}}));
    ASSERT_TRUE(db->put("orders", "hand_made", R"({"n":3})"));
    ASSERT_EQ(db->count("orders").value(), 2u) << "the put is not counted until a recount";
  }  // saved: 2; in the tree: orders_1, orders_2 and hand_made
  using Db = std::unique_ptr<Database>;
  struct Case {
    const char* first;
    std::function<int64_t(Db&)> then_count;
    int64_t expected;
  } cases[] = {
      {"count", [](Db& db) { return static_cast<int64_t>(db->count("orders").value()); }, 3},
      {"catalogue", [](Db& db) { return db->catalogue().row_counts.at("orders"); }, 3},
      {"put (not counted)",
       [](Db& db) {
         EXPECT_TRUE(db->put("orders", "another", R"({"n":4})"));
         return static_cast<int64_t>(db->count("orders").value());
       },
       3},
      {"insert",
       [](Db& db) {
         EXPECT_TRUE(db->insert("orders", nlohmann::json{{"n", 5}}));
         return static_cast<int64_t>(db->count("orders").value());
       },
       4},
      {"count, then insert",
       [](Db& db) {
         EXPECT_EQ(db->count("orders").value(), 3u);
         EXPECT_TRUE(db->insert("orders", nlohmann::json{{"n", 6}}));
         return static_cast<int64_t>(db->count("orders").value());
       },
       4},
      {"delete",
       [](Db& db) {
         EXPECT_TRUE(db->remove("orders", "hand_made").value());
         return db->catalogue().row_counts.at("orders");
       },
       2},
      {"a close without reads, then count",
       [this](Db& db) {
         db.reset();
         db = must(Database::open(path_));
         return static_cast<int64_t>(db->count("orders").value());
       },
       3},
  };
  const std::string saved = testing::read_file(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    testing::write_file(path_, saved);
    auto db = must(Database::open(path_));
    ASSERT_TRUE(db);
    EXPECT_EQ(c.then_count(db), c.expected);
  }
}

}  // namespace
}  // namespace norvane::storage
