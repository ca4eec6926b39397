// The sync policy, sync with its checkpoint, the backup flush and the log clean-up.
#include <gtest/gtest.h>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"

namespace norvane::storage {
namespace {

using namespace std::chrono_literals;

// Each test opens a fresh database at path_. Its log lives beside it, at path_ plus ".wal".
class DatabaseSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Database::create(path_);
    ASSERT_TRUE(created) << created.error().to_string();
    db_ = std::move(*created);
  }
  // file_size gives 0 for a missing file, so 0 means the log is empty or absent.
  uint64_t log_size() const { return testing::file_size(path_ + ".wal"); }
  // One write as the record operations count it.
  void write(int i) {
    ASSERT_TRUE(db_->put("items", "items_" + std::to_string(i), "{}"));
    ASSERT_TRUE(db_->apply_sync_policy());
  }

  testing::TempDir dir_;
  // Initialised after dir_ because members initialise in declaration order; moving it above dir_
  // would call file() on an unbuilt directory.
  std::string path_ = dir_.file("sync.nvx");
  std::unique_ptr<Database> db_;
};

// The sync first empties pending_writes, so the count starts at zero. Writes 1 to 999 stay pending
// with a non-empty log, and write 1000 syncs, clearing the counter, the dirty flag and the log.
TEST_F(DatabaseSyncTest, BatchedPolicySyncsAtTheThousandthWrite) {
  ASSERT_TRUE(db_->sync());
  for (int i = 1; i <= 999; ++i) write(i);
  EXPECT_EQ(db_->pending_writes(), 999u);
  EXPECT_TRUE(db_->dirty());
  EXPECT_GT(log_size(), 0u);
  write(1000);
  EXPECT_EQ(db_->pending_writes(), 0u);
  EXPECT_FALSE(db_->dirty());
  EXPECT_EQ(log_size(), 0u);
}

// A flush at the memory cap keeps the log (its records are the history since the last
// sync) and marks in it, forced, where the pages now stand.
TEST_F(DatabaseSyncTest, MemoryCapFlushLeavesACheckpointInTheLogAndKeepsTheHistory) {
  // Mode 2 kept both writes pending in SyncModes, so here only the page cap causes a flush.
  db_->set_sync_mode(2);
  auto id = db_->insert("items", nlohmann::json{{"v", 1}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(db_->update("items", *id, nlohmann::json{{"v", 2}}));
  // A 1-byte cap makes the next update flush its dirty pages.
  db_->set_dirty_page_cap(1);
  ASSERT_TRUE(db_->update("items", *id, nlohmann::json{{"v", 3}}));
  EXPECT_EQ(db_->file().dirty_pages(), 0u) << "the cap flushed the pages";
  db_->set_dirty_page_cap(Database::kDirtyPageCapBytes);
  ASSERT_TRUE(db_->update("items", *id, nlohmann::json{{"v", 4}}));

  // Exactly one checkpoint is expected, and it is not the last record. The history must still show
  // all four versions in rising lsn order, until sync empties it.
  auto contents = scan_wal(path_ + ".wal", false, true);
  ASSERT_TRUE(contents);
  EXPECT_TRUE(contents->damage.empty());
  const auto checkpoints = std::ranges::count_if(contents->records, [](const WalEntry& e) { return e.op == WalOp::Checkpoint; });
  EXPECT_EQ(checkpoints, 1);
  EXPECT_NE(contents->records.back().op, WalOp::Checkpoint) << "later writes follow it";

  const auto history = db_->get_history("items", *id);
  ASSERT_EQ(history.size(), 4u);
  uint64_t last_lsn = 0;
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i]["op"], i == 0 ? "INSERT" : "UPDATE");
    EXPECT_EQ(history[i]["data"]["v"], i + 1);
    EXPECT_GT(history[i]["lsn"].get<uint64_t>(), last_lsn);
    last_lsn = history[i]["lsn"].get<uint64_t>();
  }
  ASSERT_TRUE(db_->sync());
  EXPECT_TRUE(db_->get_history("items", *id).empty());
}

// Elapsed time counts in whole seconds: 4.5 s truncates to 4, below the 5-second threshold, while
// 5 s triggers the sync.
TEST_F(DatabaseSyncTest, BatchedPolicySyncsWhenFiveSecondsHavePassed) {
  db_->set_last_sync(std::chrono::steady_clock::now() - 4500ms);
  write(1);
  EXPECT_EQ(db_->pending_writes(), 1u) << "4.5 s is 4 whole seconds";
  db_->set_last_sync(std::chrono::steady_clock::now() - 5s);
  write(2);
  EXPECT_EQ(db_->pending_writes(), 0u);
  EXPECT_EQ(log_size(), 0u);
}

// Each case syncs first and backdates the last sync by 10 s. Mode 1 then syncs on every write,
// while modes 2 and -1 keep both writes pending despite the elapsed time.
TEST_F(DatabaseSyncTest, SyncModes) {
  struct Case {
    SyncMode mode;
    uint64_t pending_after_two_writes;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 2}, Case{-1, 2}}) {
    db_->set_sync_mode(c.mode);
    ASSERT_TRUE(db_->sync());
    db_->set_last_sync(std::chrono::steady_clock::now() - 10s);
    write(1);
    write(2);
    EXPECT_EQ(db_->pending_writes(), c.pending_after_two_writes) << c.mode;
  }
}

// A sync writes the tables, auto-id and row-count metadata rows even when nothing was written, and
// leaves no history for them.
TEST_F(DatabaseSyncTest, SyncOfAnUntouchedDatabaseWritesTheCatalogueAndEmptiesTheLog) {
  ASSERT_TRUE(db_->sync());
  EXPECT_EQ(log_size(), 0u);
  for (auto row : {kTablesRow, kAutoIdsRow, kRowCountsRow}) {
    auto value = db_->get_raw(kMetadataTable, row);
    ASSERT_TRUE(value);
    EXPECT_TRUE(*value) << row;
  }
  EXPECT_TRUE(db_->get_history(kMetadataTable, kTablesRow).empty()) << "history reaches back to the last sync only";
}

// After cleanup_wal the log is empty, yet the row still reads back from the page file.
TEST_F(DatabaseSyncTest, CleanupEmptiesTheLogAfterMakingThePageFileDurable) {
  ASSERT_TRUE(db_->put("items", "items_1", "{}"));
  ASSERT_GT(log_size(), 0u);
  ASSERT_TRUE(db_->cleanup_wal());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_TRUE(db_->get_history("items", "items_1").empty());
  auto value = db_->get_raw("items", "items_1");
  ASSERT_TRUE(value && *value);
}

// The first call clears the dirty flag and empties the log; the second call, after another put,
// also leaves pending_writes at zero.
TEST_F(DatabaseSyncTest, BackupFlushChecksAndEmptiesTheLog) {
  write(1);
  ASSERT_TRUE(db_->dirty());
  ASSERT_TRUE(db_->flush_for_backup());
  EXPECT_FALSE(db_->dirty());
  EXPECT_EQ(log_size(), 0u);
  // Without a write since the sync (as right after an open) it still leaves an empty log.
  ASSERT_TRUE(db_->put("items", "items_2", "{}"));
  ASSERT_TRUE(db_->flush_for_backup());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(db_->pending_writes(), 0u);
}

TEST_F(DatabaseSyncTest, WritesSurviveACrashAfterCleanupOrBackupFlush) {
  // Closes the fixture's database so that only the child process has the file open.
  db_.reset();
  for (int variant = 0; variant < 2; ++variant) {
    const std::string id = "kept_" + std::to_string(variant);
    // The child returns 1 if the open or the put fails, and 2 if the cleanup or backup flush
    // fails. crash_now then exits without running destructors, so only the on-disk result remains.
    ASSERT_EQ(testing::run_as_crashing_process([&] {
                auto db = Database::open(path_);
                if (!db || !(*db)->put("items", id, "{}")) return 1;
                auto done = variant == 0 ? (*db)->cleanup_wal() : (*db)->flush_for_backup();
                testing::crash_now(done ? 0 : 2);
              }),
              0);
    // Reopening in the parent must find the row each variant wrote.
    auto db = Database::open(path_);
    ASSERT_TRUE(db);
    auto value = (*db)->get_raw("items", id);
    ASSERT_TRUE(value && *value) << id;
  }
}

}  // namespace
}  // namespace norvane::storage
