// A page file is opened only beside the log and the double-write copy that continue it.
// One put back behind them (a backup of the page file alone, or a `cp` of a live database
// that took the page file first) is refused with the error naming it, and the open changes
// no file; a page file one flush ahead of its log (a crash between a sync's flush and its
// emptying of the log) opens with every record.
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvane_db.h"
#include "storage/database/database.h"
#include "storage/database_test_support.h"

namespace norvane::storage {
namespace {

using testing::folder_files;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Files = std::map<std::string, std::string>;

void insert_range(Database& db, int from, int to) {
  for (int n = from; n <= to; ++n) {
    ASSERT_TRUE(db.insert("t", nlohmann::json{{"n", n}, {"text", "record number " + std::to_string(n)}}).has_value());
  }
}

std::unique_ptr<Database> open_or_fail(const std::string& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? std::move(*db) : nullptr;
}

// Writes inserts until a flush at the memory cap has happened, then `after` more.
void insert_past_a_cap_flush(Database& db, int& next, int after) {
  db.set_sync_mode(2);  // explicit syncs only
  db.set_dirty_page_cap(24 * 4096);
  const uint64_t flush = db.header().last_flush;
  while (db.header().last_flush == flush) {
    ASSERT_NO_FATAL_FAILURE(insert_range(db, next, next));
    ++next;
  }
  ASSERT_NO_FATAL_FAILURE(insert_range(db, next, next + after - 1));
  next += after;
}

void put_back(const TempDir& dir, const Files& files) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry.path());
  for (const auto& [name, bytes] : files) write_file(dir.file(name), bytes);
}

// A database closed cleanly with records 1..100, its page file (with `copy_too`, its
// double-write file as well) backed up; `later` runs on it reopened, and the files as a kill
// then leaves them get the backup put back.
void put_back_a_backup(const TempDir& dir, const std::string& path, const std::function<void(Database&)>& later,
                       bool copy_too = false) {
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_NO_FATAL_FAILURE(insert_range(**db, 1, 100));
  }
  const std::string backup = read_file(path);
  const std::string copy_backup = read_file(path + ".dwb");
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  ASSERT_NO_FATAL_FAILURE(later(*db));
  const Files live = folder_files(dir.path());
  db.reset();
  put_back(dir, live);
  write_file(path, backup);
  if (copy_too) write_file(path + ".dwb", copy_backup);
}

struct Case {
  const char* name;
  // Leaves the folder as the open is to find it.
  std::function<void(const TempDir& dir, const std::string& path)> build;
  const char* why;  // part of the refusal's text; nullptr: the open succeeds with records 1..200
};

const Case kCases[] = {
    {"a page file backup put back after one sync",
     [](const TempDir& dir, const std::string& path) {
       put_back_a_backup(dir, path, [](Database& db) {
         ASSERT_NO_FATAL_FAILURE(insert_range(db, 101, 200));
         ASSERT_TRUE(db.sync().has_value());
         ASSERT_NO_FATAL_FAILURE(insert_range(db, 201, 250));
       });
     },
     "closed cleanly at flush"},
    {"a page file backup put back after several syncs",
     [](const TempDir& dir, const std::string& path) {
       put_back_a_backup(dir, path, [](Database& db) {
         for (int from = 101; from <= 200; from += 25) {
           ASSERT_NO_FATAL_FAILURE(insert_range(db, from, from + 24));
           ASSERT_TRUE(db.sync().has_value());
         }
         ASSERT_NO_FATAL_FAILURE(insert_range(db, 201, 250));
       });
     },
     "its double-write file is of flush"},
    {"a page file backup put back across a memory-cap flush",
     [](const TempDir& dir, const std::string& path) {
       put_back_a_backup(dir, path, [](Database& db) {
         int next = 101;
         ASSERT_NO_FATAL_FAILURE(insert_past_a_cap_flush(db, next, 20));
       });
     },
     "is older than the log beside it"},
    {"a page file and its copy put back beside a log past a memory-cap flush",
     [](const TempDir& dir, const std::string& path) {
       put_back_a_backup(
           dir, path,
           [](Database& db) {
             int next = 101;
             ASSERT_NO_FATAL_FAILURE(insert_past_a_cap_flush(db, next, 20));
           },
           /*copy_too=*/true);
     },
     "the log holds a checkpoint of flush"},
    {"a cp of a live database that took the page file first",
     [](const TempDir& dir, const std::string& path) {
       auto db = Database::create(path);
       ASSERT_TRUE(db.has_value());
       ASSERT_NO_FATAL_FAILURE(insert_range(**db, 1, 100));
       ASSERT_TRUE((*db)->sync().has_value());
       ASSERT_NO_FATAL_FAILURE(insert_range(**db, 101, 120));
       const std::string page_file = read_file(path);  // the cp reads the page file first...
       ASSERT_NO_FATAL_FAILURE(insert_range(**db, 121, 300));
       ASSERT_TRUE((*db)->sync().has_value());
       ASSERT_NO_FATAL_FAILURE(insert_range(**db, 301, 320));
       Files copied = folder_files(dir.path());  // ...and the log and the copy later
       db->reset();
       copied["db.nvx"] = page_file;
       put_back(dir, copied);
     },
     "is older than the log beside it"},
    {"a page file one flush ahead of its log",
     [](const TempDir& dir, const std::string& path) {
       auto db = Database::create(path);
       ASSERT_TRUE(db.has_value());
       ASSERT_NO_FATAL_FAILURE(insert_range(**db, 1, 100));
       ASSERT_TRUE((*db)->sync().has_value());
       ASSERT_NO_FATAL_FAILURE(insert_range(**db, 101, 200));
       const std::string log = read_file(path + ".wal");
       ASSERT_TRUE((*db)->sync().has_value());
       // A crash after the sync's flush, before it emptied the log.
       Files live = folder_files(dir.path());
       db->reset();
       live["db.nvx.wal"] = log;
       put_back(dir, live);
     },
     nullptr},
};

TEST(DatabaseRestoreTest, APageFileIsOpenedOnlyBesideTheLogAndCopyThatContinueIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("db.nvx");
    ASSERT_NO_FATAL_FAILURE(c.build(dir, path));
    const Files before = folder_files(dir.path());
    ASSERT_EQ(before.size(), 3u);
    if (c.why == nullptr) {
      auto db = open_or_fail(path);
      ASSERT_TRUE(db);
      EXPECT_EQ(db->count("t").value_or(0), 200u);
      for (int n = 1; n <= 200; ++n) {
        auto record = db->get("t", "t_" + std::to_string(n));
        ASSERT_TRUE(record.has_value() && record->has_value()) << n;
        EXPECT_EQ((**record)["n"], n);
      }
      EXPECT_TRUE(db->tree().check_structure(db->file()).ok());
      EXPECT_FALSE(db->repair_at_open() && db->repair_at_open()->rebuilt);
      continue;
    }
    auto refused = Database::open(path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), DbErrorKind::Corrupted) << refused.error().to_string();
    const std::string& text = refused.error().message();
    EXPECT_NE(text.find("Database file '" + path + "' is older than the log beside it"), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_NE(text.find("restore it together with the log '" + path + ".wal' and the double-write file '" + path +
                        ".dwb' from one backup"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("or move those two aside"), std::string::npos) << text;
    EXPECT_EQ(folder_files(dir.path()), before) << "a refused open changes no file";
    // Through the C interface: the coded record for a database that cannot be opened as it
    // stands, its context naming the page file.
    ASSERT_EQ(norvane_open(path.c_str()), nullptr);
    const auto details = nlohmann::json::parse(norvane_last_error_json());
    EXPECT_EQ(details["code"], "NVX-IO-003");
    EXPECT_NE(details["context"].get<std::string>().find("is older than the log beside it"), std::string::npos);
    EXPECT_EQ(folder_files(dir.path()), before);
  }
}

}  // namespace
}  // namespace norvane::storage
