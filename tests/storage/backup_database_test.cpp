/*
 * Checks that logical backups capture the user tables of a database and restore them into another
 * one, and that file backups copy the flushed database file. The tests build databases in the
 * fixture's temp directory with create(), fill them through insert, and then run create_backup and
 * restore_backup or backup_to_file. They check records, generated ids, id counters, the search
 * index, record counts and file contents. The error cases check that refusals come before any
 * write and that sources that are not regular files are refused without blocking.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/backup/file_backup.h"
#include "storage/backup/logical_backup.h"
#include "storage/database/database.h"
#include "storage/database_test_support.h"
#include "support/deadline.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::TempDir;

class BackupDatabase : public ::testing::Test {
 protected:
  // The error text is reported if creation fails.
  std::unique_ptr<Database> create(const std::string& name) {
    auto db = Database::create(dir_.file(name));
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    return std::move(*db);
  }
  // Table names in the order the backup holds them.
  static std::vector<std::string> table_names(const DatabaseBackup& backup) {
    std::vector<std::string> names;
    for (const auto& table : backup.tables) names.push_back(table.name);
    return names;
  }
  TempDir dir_;
};

// "_system" starts with an underscore yet is kept; only engine tables such as "_sys_metadata" are
// left out. That leaves 3 records in 2 tables.
TEST_F(BackupDatabase, BackupLeavesOutEngineTablesOnly) {
  auto db = create("a.nvx");
  ASSERT_TRUE(db->insert("users", json{{"name", "ann"}}).has_value());
  ASSERT_TRUE(db->insert("users", json{{"name", "bob"}}).has_value());
  ASSERT_TRUE(db->insert("_system", json{{"user", "table"}}).has_value());
  ASSERT_TRUE(db->sync().has_value());  // the catalogue now lives in "_sys_metadata"
  auto backup = create_backup(*db);
  ASSERT_TRUE(backup.has_value()) << backup.error();
  EXPECT_THAT(table_names(*backup), ElementsAre("_system", "users"));
  EXPECT_EQ(backup->header.total_records, 3u);
  EXPECT_EQ(backup->header.table_count, 2u);
  // Ids are the table name, an underscore and a per-table counter, so the second insert into users
  // is "users_2".
  EXPECT_EQ(backup->tables[1].records[1], json({{"_id", "users_2"}, {"name", "bob"}}));
}

// The source holds t_2 and t_3 after removing t_1. The backup gains one record with a numeric _id
// and one array record with no id.
TEST_F(BackupDatabase, RestoreKeepsIdsRaisesCountersAndRecounts) {
  auto source = create("source.nvx");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source->insert("t", json{{"i", i}}).has_value());
  ASSERT_TRUE(source->remove("t", "t_1").value());
  DatabaseBackup backup = create_backup(*source).value();
  backup.tables[0].records.push_back(json{{"_id", 42}, {"numeric", "id"}});
  backup.tables[0].records.push_back(json::array({"no", "id"}));

  auto target = create("target.nvx");
  ASSERT_TRUE(target->insert("t", json{{"kept", true}}).has_value());  // t_1
  ASSERT_TRUE(restore_backup(*target, std::move(backup)).has_value());

  // t_2 and t_3 under their ids; the other two took t_4 and t_5.
  EXPECT_EQ(target->get("t", "t_2").value().value(), json({{"_id", "t_2"}, {"i", 1}}));
  // The numeric _id is replaced by a generated one. The counter was raised past the restored t_3,
  // so the new ids are t_4 and t_5.
  EXPECT_EQ(target->get("t", "t_4").value().value(), json({{"_id", "t_4"}, {"numeric", "id"}}));
  // The array record is stored as it is, without an _id field.
  EXPECT_EQ(target->get("t", "t_5").value().value(), json::array({"no", "id"}));
  EXPECT_EQ(target->get("t", "t_1").value().value()["kept"], true);
  // Count is 5: the target's own t_1 plus four restored records.
  EXPECT_EQ(target->count("t").value(), 5u);
  EXPECT_EQ(target->insert("t", json{{"next", 1}}).value(), "t_6");
}

// A restored record under an existing id replaces that record, so the count stays at 1.
TEST_F(BackupDatabase, RestoredRecordReplacesTheOneUnderItsId) {
  auto db = create("a.nvx");
  ASSERT_TRUE(db->insert("t", json{{"old", 1}}).has_value());
  DatabaseBackup backup =
      DatabaseBackup::make("norvane_backup", {TableBackup{"t", {json{{"_id", "t_1"}, {"new", 2}}}}});
  ASSERT_TRUE(restore_backup(*db, std::move(backup)).has_value());
  EXPECT_EQ(db->get("t", "t_1").value().value(), json({{"_id", "t_1"}, {"new", 2}}));
  EXPECT_EQ(db->count("t").value(), 1u);
}

// Restoring notes_1 replaces "purple elephants", so "purple" no longer matches. notes_7 raises the
// counter, so the next insert gets notes_8. Search keys take the form table:id.
TEST_F(BackupDatabase, SearchFindsRestoredRecordsAndForgetsReplacedWords) {
  auto db = create("a.nvx");
  ASSERT_TRUE(db->insert("notes", json{{"text", "purple elephants"}}).has_value());
  DatabaseBackup backup = DatabaseBackup::make(
      "norvane_backup", {TableBackup{"notes", {json{{"_id", "notes_1"}, {"text", "green elephants"}},
                                               json{{"_id", "notes_7"}, {"text", "orange giraffes"}}}}});
  ASSERT_TRUE(restore_backup(*db, std::move(backup)).has_value());
  auto keys = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& hit : db->search(query)) out.push_back(hit.key);
    return out;
  };
  EXPECT_THAT(keys("giraffes"), ElementsAre("notes:notes_7"));
  EXPECT_THAT(keys("green"), ElementsAre("notes:notes_1"));
  EXPECT_TRUE(keys("purple").empty());
  EXPECT_EQ(db->insert("notes", json{{"text", "new"}}).value(), "notes_8");
}

// The refused engine table comes second, so the absence of "fine" shows the check runs before
// anything is written.
TEST_F(BackupDatabase, RestoreRefusesEngineTablesBeforeWriting) {
  auto db = create("a.nvx");
  DatabaseBackup backup = DatabaseBackup::make(
      "norvane_backup", {TableBackup{"fine", {json{{"a", 1}}}}, TableBackup{"_sys_metadata", {json{{"_id", "tables"}}}}});
  auto restored = restore_backup(*db, std::move(backup));
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error(), "Failed to create table _sys_metadata: engine tables are not restored");
  EXPECT_FALSE(db->catalogue().tables.contains("fine"));
}

// Saves the backup to a file, loads it back and restores it into a second database.
TEST_F(BackupDatabase, SavedBackupRestoresIntoAnotherDatabase) {
  auto source = create("source.nvx");
  ASSERT_TRUE(source->insert("users", json{{"name", "ann"}}).has_value());
  const std::string path = dir_.file("backup.zst");
  ASSERT_TRUE(create_backup(*source).value().save(path, true).has_value());
  auto target = create("target.nvx");
  ASSERT_TRUE(restore_backup(*target, DatabaseBackup::load(path).value()).has_value());
  EXPECT_EQ(target->get("users", "users_1").value().value(), json({{"_id", "users_1"}, {"name", "ann"}}));
}

// The destination's parent directories do not exist yet. The returned byte count equals the copy's
// size, and the copy has mode 0600.
TEST_F(BackupDatabase, FileBackupIsAnOwnerOnlyCopyOfTheFlushedFile) {
  const std::string source = dir_.file("a.nvx");
  auto db = create("a.nvx");
  ASSERT_TRUE(db->insert("t", json{{"a", 1}}).has_value());
  const std::string destination = dir_.file("new/dirs/copy.nvx");
  auto copied = backup_to_file(*db, source, destination);
  ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
  const std::string bytes = testing::read_file(destination);
  EXPECT_EQ(*copied, bytes.size());
  EXPECT_EQ(bytes, testing::read_file(source));
  struct stat st {};
  ASSERT_EQ(::stat(destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::file_size(source + ".wal"), 0u);  // the flush emptied the log
}

// The database file, the same path reached through "./", and its write-ahead log are all refused
// as destinations with an I/O error, and the source stays byte-for-byte the same.
TEST_F(BackupDatabase, FileBackupRefusesTheDatabaseAndItsLog) {
  const std::string source = dir_.file("a.nvx");
  auto db = create("a.nvx");
  ASSERT_TRUE(db->insert("t", json{{"a", 1}}).has_value());
  ASSERT_TRUE(db->sync().has_value());
  const std::string before = testing::read_file(source);
  const std::string via_dot = dir_.file("./a.nvx");
  for (const std::string& destination : {source, via_dot, source + ".wal"}) {
    auto copied = backup_to_file(*db, source, destination);
    ASSERT_FALSE(copied.has_value()) << destination;
    EXPECT_EQ(copied.error().kind(), DbErrorKind::Io);
    EXPECT_THAT(copied.error().to_string(), ::testing::StartsWith("I/O error: backup: copy failed: "));
  }
  EXPECT_EQ(testing::read_file(source), before);
}

// Backup sources and backup files are read only when they are regular files: a FIFO or a
// device is refused at once instead of blocking or being copied forever.
TEST_F(BackupDatabase, SourcesThatAreNotRegularFilesAreRefused) {
  // A FIFO with no writer would block on open, and /dev/zero never ends, so each call is bounded
  // by finishes_within.
  auto db = create("a.nvx");
  const std::string fifo = dir_.file("source.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& source : {fifo, std::string("/dev/zero")}) {
    auto copied = norvane::testing::finishes_within(10, [&] {
      auto bytes = backup_to_file(*db, source, dir_.file("copy.nvx"));
      return bytes ? std::string("copied") : bytes.error().to_string();
    });
    ASSERT_TRUE(copied.has_value()) << source;
    EXPECT_EQ(*copied, "I/O error: backup: copy failed: not a regular file: " + source);
    auto loaded = norvane::testing::finishes_within(10, [&] {
      auto backup = DatabaseBackup::load(source);
      return backup ? std::string("loaded") : backup.error();
    });
    ASSERT_TRUE(loaded.has_value()) << source;
    EXPECT_EQ(*loaded, "Failed to read backup file: not a regular file: " + source);
  }
  // Neither refusal leaves a copy behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("copy.nvx")));
}

}  // namespace
}  // namespace norvane::storage
