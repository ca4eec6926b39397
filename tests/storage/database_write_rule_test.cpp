// The rule every write call keeps: a call that fails leaves no trace a read or a reopen
// can see, and a failed sync turns the database read-only until it is reopened.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "database_test_support.h"
#include "io/mmap_file.h"
#include "storage/database/database.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using testing::TempDir;

// A disk that refuses exactly one page write: the `nth` tree page written from now on
// (the header page does not count). Later writes, those of the undo, go through.
struct RefuseOneWrite : io::PageWriteObserver {
  explicit RefuseOneWrite(int nth) : left(nth) {}
  int left;
  bool refused = false;
  io::IoResult<void> before_write(uint32_t page, std::span<const uint8_t>) override {
    if (page == 0 || refused || --left > 0) return {};
    refused = true;
    return std::unexpected(io::IoError::io("disk refused the write"));
  }
  void after_flush(uint32_t, uint32_t) override {}
};

// A disk whose flushes and syncs fail while `failing` is set.
struct FailingSync : io::PageWriteObserver {
  bool failing = true;
  io::IoResult<void> before_write(uint32_t, std::span<const uint8_t>) override { return {}; }
  void after_flush(uint32_t, uint32_t) override {}
  io::IoResult<void> before_sync() override {
    if (failing) return std::unexpected(io::IoError::io("Input/output error"));
    return {};
  }
};

// What a reader can see of table "t": every record and the search answers for the words.
struct Visible {
  std::map<std::string, std::string> rows;
  uint64_t count = 0;
  std::map<std::string, std::vector<std::string>> hits;
  bool operator==(const Visible&) const = default;
};

Visible visible(const Database& db) {
  Visible v;
  if (auto rows = db.scan_table("t")) v.rows.insert(rows->begin(), rows->end());
  v.count = db.count("t").value_or(999);
  for (const std::string w : {"apple", "pear", "plum", "fig"}) {
    for (const auto& hit : db.search(w)) v.hits[w].push_back(hit.key);
  }
  return v;
}

class DatabaseWriteRuleTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  // A new database: two records synced, a third only in the log.
  void fresh() {
    db_.reset();
    path_ = dir_.file("rule" + std::to_string(files_++) + ".nvx");
    auto created = Database::create(path_);
    ASSERT_TRUE(created) << created.error().to_string();
    db_ = std::move(*created);
    ASSERT_TRUE(db_->create_table_with_constraints("t", {{"code", ConstraintKind::unique()}}));
    ASSERT_TRUE(db_->insert("t", json{{"code", "a"}, {"text", "apple pear"}}));
    ASSERT_TRUE(db_->insert("t", json{{"code", "b"}, {"text", "plum"}}));
    ASSERT_TRUE(db_->sync());
    ASSERT_TRUE(db_->insert("t", json{{"code", "c"}, {"text", "pear"}}));  // in the log only
  }
  uint64_t log_size() const { return testing::file_size(path_ + ".wal"); }
  void reopen() {
    db_.reset();
    auto opened = Database::open(path_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
  }

  TempDir dir_;
  int files_ = 0;
  std::string path_;
  std::unique_ptr<Database> db_;
};

struct WriteCall {
  const char* name;
  std::function<bool(Database&)> run;  // true when the call succeeded
};

const std::vector<WriteCall>& write_calls() {
  static const std::vector<WriteCall> calls = {
      {"insert", [](Database& db) { return db.insert("t", json{{"code", "d"}, {"text", "fig apple"}}).has_value(); }},
      {"update", [](Database& db) { return db.update("t", "t_1", json{{"code", "z"}, {"text", "fig"}}).has_value(); }},
      {"delete", [](Database& db) { return db.remove("t", "t_2").has_value(); }},
      {"drop table", [](Database& db) { return db.drop_table("t").has_value(); }},
      {"create table", [](Database& db) { return db.create_table("u").has_value(); }},
      {"put", [](Database& db) { return db.put("t", "t_9", R"({"text":"fig"})").has_value(); }},
  };
  return calls;
}

TEST_F(DatabaseWriteRuleTest, AWriteFailingAfterItsLogAppendIsTakenBackWhole) {
  // The first, second and fourth tree writes of each call fail in turn: the record itself,
  // a posting after it, a catalogue row after both.
  for (const int nth : {1, 2, 4}) {
    for (const auto& call : write_calls()) {
      SCOPED_TRACE(std::string(call.name) + ", tree write " + std::to_string(nth) + " refused");
      fresh();
      const Visible before = visible(*db_);
      const uint64_t log_before = log_size();
      RefuseOneWrite refuse(nth);
      db_->file().set_observer(&refuse);
      const bool succeeded = call.run(*db_);
      db_->file().set_observer(nullptr);
      if (!refuse.refused) {
        ASSERT_TRUE(succeeded);  // the call wrote fewer pages than that
        continue;
      }
      EXPECT_FALSE(succeeded);
      EXPECT_EQ(visible(*db_), before);
      EXPECT_EQ(log_size(), log_before) << "the log records were taken back";
      EXPECT_FALSE(db_->write_failure()) << "an undone write leaves the database writable";
      ASSERT_TRUE(db_->insert("t", json{{"code", "e"}, {"text", "later"}}));
      const Visible after_one_more = visible(*db_);
      reopen();
      EXPECT_EQ(visible(*db_), after_one_more);
      EXPECT_FALSE(db_->insert("t", json{{"code", "a"}}).has_value()) << "unique values are as before";
    }
  }
}

TEST_F(DatabaseWriteRuleTest, AFailedSyncKeepsTheWriteAndTurnsTheDatabaseReadOnly) {
  FailingSync disk;
  db_->file().set_observer(&disk);
  db_->set_sync_mode(kSyncEveryWrite);
  // The write is logged; the sync after it fails: the call still succeeds.
  auto id = db_->insert("t", json{{"code", "k"}, {"text", "fig"}});
  ASSERT_TRUE(id) << id.error().to_string();
  ASSERT_TRUE(db_->write_failure());
  const DbError sticky = *db_->write_failure();
  EXPECT_NE(sticky.message().find("must be reopened"), std::string::npos) << sticky.message();
  EXPECT_NE(sticky.message().find("Input/output error"), std::string::npos) << sticky.message();

  const Visible before = visible(*db_);
  const uint64_t log_before = log_size();
  for (const auto& call : write_calls()) {
    EXPECT_FALSE(call.run(*db_)) << call.name;
  }
  auto refused = db_->insert("t", json{{"text", "plum"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), sticky);
  // A sync that would now succeed does not lift it: what the failed one should have
  // written may be gone. Nor may the log, the only copy, be emptied.
  disk.failing = false;
  auto synced = db_->sync();
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error(), sticky);
  EXPECT_FALSE(db_->cleanup_wal());
  EXPECT_FALSE(db_->flush_for_backup());
  EXPECT_EQ(visible(*db_), before);
  EXPECT_EQ(log_size(), log_before);

  db_->file().set_observer(nullptr);
  reopen();
  EXPECT_FALSE(db_->write_failure());
  EXPECT_EQ(visible(*db_), before) << "every acknowledged write is there after the reopen";
  ASSERT_TRUE(db_->insert("t", json{{"text", "writable again"}}));
}

}  // namespace
}  // namespace norvane::storage
