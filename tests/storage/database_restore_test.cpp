// A page file is opened only beside the log and the double-write copy that continue it.
// One put back behind them (a backup of the page file alone, or a `cp` of a live database
// that took the page file first) is refused with the error naming it, and the open changes
// no file; a page file one flush ahead of its log (a crash between a sync's flush and its
// emptying of the log) opens with every record, and so does a page file beside the log of
// a session killed before its first flush, after a close that cut its copy back. A copy
// whose flush number fits but that belongs to another state of the file (a backup that
// went on on its own) or to another database made in the same second is refused as
// another database's, changing no file.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvane_db.h"
#include "storage/backup/file_backup.h"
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

std::unique_ptr<Database> create_or_fail(const std::string& path) {
  auto db = Database::create(path);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  return db ? std::move(*db) : nullptr;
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

// A database closed cleanly with records 1..100, its page file backed up; a session of large
// then small syncs and a clean close that leave the double-write file cut back to the
// close's own copy; then a session that writes records 101..200 and is killed before its
// first flush. With `older_backup`, the backup is put back at the name.
void session_after_a_close_that_cut_the_copy(const TempDir& dir, const std::string& path, bool older_backup) {
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_NO_FATAL_FAILURE(insert_range(**db, 1, 100));
  }
  const std::string backup = read_file(path);
  uint64_t largest = 0;
  {
    auto db = open_or_fail(path);
    ASSERT_TRUE(db);
    db->set_sync_mode(2);
    for (int round = 1; round <= 3; ++round) {
      const int last = round == 1 ? 100 : round;  // every record, then one
      for (int n = round == 1 ? 1 : round; n <= last; ++n) {
        const std::string text(round == 1 ? 400 : 10, 'w');
        ASSERT_TRUE(db->update("t", "t_" + std::to_string(n), nlohmann::json{{"n", n}, {"text", text}}).value_or(false));
      }
      ASSERT_TRUE(db->sync().has_value());
      largest = std::max(largest, testing::file_size(path + ".dwb"));
    }
  }
  ASSERT_LT(testing::file_size(path + ".dwb"), largest) << "the close left the copy as large as ever";
  auto db = open_or_fail(path);
  ASSERT_TRUE(db);
  db->set_sync_mode(2);
  ASSERT_NO_FATAL_FAILURE(insert_range(*db, 101, 200));
  Files killed = folder_files(dir.path());
  db.reset();
  if (older_backup) killed["db.nvx"] = backup;
  put_back(dir, killed);
}

// The flush number page 0 of a page file's bytes carries.
uint64_t flush_of(const std::string& page_file) {
  uint64_t flush = 0;
  std::memcpy(&flush, page_file.data() + 28, sizeof flush);
  return flush;
}

// Rewrites records from..to in place (the same length, so no page is new): a flush of them
// only overwrites pages, and its copy proves no new page.
void rewrite_range(Database& db, int from, int to, int version) {
  for (int n = from; n <= to; ++n) {
    const std::string text = "record number " + std::to_string(n);
    nlohmann::json doc{{"n", n}, {"text", text}, {"v", version}};
    ASSERT_TRUE(db.update("t", "t_" + std::to_string(n), doc).value_or(false)) << n;
  }
}

// Syncs `db` (each sync a flush that rewrites records in place) until its copy is of
// `flush`, then logs a few writes more, unsynced.
void go_on_until(Database& db, uint64_t flush) {
  for (int version = 1; db.header().last_flush < flush; ++version) {
    ASSERT_NO_FATAL_FAILURE(rewrite_range(db, 1, 100, version));
    ASSERT_TRUE(db.sync().has_value());
  }
  ASSERT_EQ(db.header().last_flush, flush);
  ASSERT_NO_FATAL_FAILURE(rewrite_range(db, 1, 10, 999));
}

// How a file backup went its own way before it was put back.
enum class Backup { OpenedAndClosed, WrittenAndClosed, WrittenAndKilled };

// A file backup of a live database with records 1..100 is opened elsewhere and goes its own
// way; the source goes on until its copy is of the backup's flush (with `one_ahead`, one
// flush further) and is killed; the backup's page file is put back alone at its name.
void backup_put_back_beside_its_source(const TempDir& dir, const std::string& path, Backup backup, bool one_ahead) {
  auto source = Database::create(path);
  ASSERT_TRUE(source.has_value());
  ASSERT_NO_FATAL_FAILURE(insert_range(**source, 1, 100));
  TempDir elsewhere;
  const std::string backup_path = elsewhere.file("db.nvx");
  ASSERT_TRUE(backup_to_file(**source, path, backup_path).has_value());
  std::string backup_bytes;
  {
    auto opened = open_or_fail(backup_path);
    ASSERT_TRUE(opened);
    if (backup != Backup::OpenedAndClosed) {
      ASSERT_NO_FATAL_FAILURE(insert_range(*opened, 101, 110));
      ASSERT_TRUE(opened->sync().has_value());
    }
    if (backup == Backup::WrittenAndKilled) backup_bytes = read_file(backup_path);
  }
  if (backup != Backup::WrittenAndKilled) backup_bytes = read_file(backup_path);
  ASSERT_NO_FATAL_FAILURE(go_on_until(**source, flush_of(backup_bytes) + (one_ahead ? 1 : 0)));
  Files live = folder_files(dir.path());
  source->reset();
  live["db.nvx"] = backup_bytes;
  put_back(dir, live);
}

// Two databases made in the same second, each given its own writes; the first one's page
// file is put at the second one's name, beside its log and copy as a kill leaves them.
void same_second_database_put_in_place(const TempDir& dir, const std::string& path, int first_records,
                                       int second_records) {
  TempDir elsewhere;
  const std::string first_path = elsewhere.file("db.nvx");
  std::unique_ptr<Database> first, second;
  for (int attempt = 0; attempt < 5; ++attempt) {
    first = create_or_fail(first_path);
    second = create_or_fail(path);
    ASSERT_TRUE(first && second);
    if (first->header().created_at == second->header().created_at) break;
    first.reset();
    second.reset();
    for (const std::string& p : {first_path, path}) {
      for (const char* suffix : {"", ".wal", ".dwb"}) std::filesystem::remove(p + suffix);
    }
  }
  ASSERT_TRUE(first && second) << "no two databases made in the same second";
  ASSERT_NO_FATAL_FAILURE(insert_range(*first, 1, first_records));
  ASSERT_TRUE(first->sync().has_value());
  ASSERT_NO_FATAL_FAILURE(insert_range(*second, 1, second_records));
  ASSERT_TRUE(second->sync().has_value());
  ASSERT_EQ(first->header().last_flush, second->header().last_flush);
  ASSERT_NO_FATAL_FAILURE(rewrite_range(*second, 1, 10, 999));
  const std::string first_page_file = read_file(first_path);
  Files live = folder_files(dir.path());
  first.reset();
  second.reset();
  live["db.nvx"] = first_page_file;
  put_back(dir, live);
}

struct Case {
  const char* name;
  // Leaves the folder as the open is to find it.
  std::function<void(const TempDir& dir, const std::string& path)> build;
  const char* why;  // part of the refusal's text; nullptr: the open succeeds with records 1..200
  // The refusal names the copy as another database's, not the page file as older.
  bool another_databases_copy = false;
};

constexpr const char* kForeign = "belongs to another database file";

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
    {"an older backup put back beside a session killed after a close that cut the copy",
     [](const TempDir& dir, const std::string& path) {
       session_after_a_close_that_cut_the_copy(dir, path, /*older_backup=*/true);
     },
     "its double-write file is of flush"},
    {"a session killed before its first flush, after a close that cut the copy",
     [](const TempDir& dir, const std::string& path) {
       session_after_a_close_that_cut_the_copy(dir, path, /*older_backup=*/false);
     },
     nullptr},
    // The copy's flush number fits, but it was written for another state of the page file.
    {"a backup opened and closed, beside its source's copy of the same flush",
     [](const TempDir& dir, const std::string& path) {
       backup_put_back_beside_its_source(dir, path, Backup::OpenedAndClosed, false);
     },
     kForeign, true},
    {"a backup written and closed, beside its source's copy of the same flush",
     [](const TempDir& dir, const std::string& path) {
       backup_put_back_beside_its_source(dir, path, Backup::WrittenAndClosed, false);
     },
     kForeign, true},
    {"a backup written and killed, beside its source's copy one flush ahead",
     [](const TempDir& dir, const std::string& path) {
       backup_put_back_beside_its_source(dir, path, Backup::WrittenAndKilled, true);
     },
     kForeign, true},
    {"another database of the same second and shape",
     [](const TempDir& dir, const std::string& path) { same_second_database_put_in_place(dir, path, 100, 100); },
     kForeign, true},
    {"another database of the same second, another shape",
     [](const TempDir& dir, const std::string& path) { same_second_database_put_in_place(dir, path, 30, 300); },
     kForeign, true},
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
    if (refused.has_value()) {
      ADD_FAILURE() << "opened beside companions that do not continue it";
      continue;
    }
    EXPECT_EQ(refused.error().kind(), DbErrorKind::Corrupted) << refused.error().to_string();
    const std::string& text = refused.error().message();
    const std::string opening = c.another_databases_copy ? "Double-write file '" + path + ".dwb' " + c.why
                                                         : "Database file '" + path + "' is older than the log beside it";
    EXPECT_TRUE(text.starts_with(opening)) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    if (!c.another_databases_copy) {
      EXPECT_NE(text.find("restore it together with the log '" + path + ".wal' and the double-write file '" + path +
                          ".dwb' from one backup"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("or move those two aside"), std::string::npos) << text;
    }
    EXPECT_EQ(folder_files(dir.path()), before) << "a refused open changes no file";
    // Through the C interface: the coded record for a database that cannot be opened as it
    // stands, its context naming the file.
    ASSERT_EQ(norvane_open(path.c_str()), nullptr);
    const auto details = nlohmann::json::parse(norvane_last_error_json());
    EXPECT_EQ(details["code"], "NVX-IO-003");
    const std::string context = details["context"].get<std::string>();
    EXPECT_TRUE(context.starts_with(c.another_databases_copy ? "Double-write file" : "Database file")) << context;
    EXPECT_NE(context.find(c.another_databases_copy ? c.why : "is older than the log beside it"), std::string::npos)
        << context;
    EXPECT_EQ(folder_files(dir.path()), before);
  }
}

}  // namespace
}  // namespace norvane::storage
