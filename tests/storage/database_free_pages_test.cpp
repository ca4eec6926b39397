// The free set of a database across syncs and opens: the overflow chain of a long record
// that was replaced, deleted or compacted away is listed free, stored by the flush, read
// back by a clean open and by the open after a kill (also one whose replay frees it
// again), taken by the next long record instead of new pages, and the integrity check
// finds no page both free and in use. A damaged row of the set is found again by a walk; a
// row that lists a page in use is reported by the integrity check. A file written before
// pages were freed frees and reuses them from its first open on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>

#include "database_test_support.h"
#include "storage/btree/tree_pages.h"
#include "storage/database/database.h"
#include "storage/database/free_page_rows.h"
#include "storage/database/integrity_check.h"
#include "storage/database/record_key.h"
#include "util/events.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr const char* kTable = "docs";
const std::string kLongId = "docs_1";

// A record of about 9 KB: its value takes an overflow chain of three pages.
json long_doc(char c) { return {{"body", std::string(9000, c)}}; }

// The pages of the chain the record holds now (none for a short one).
std::vector<uint32_t> chain_of(const Database& db, const std::string& id, std::string_view table = kTable) {
  const std::string key = record_key(table, id);
  auto leaf = btree::descend_to_leaf(db.file(), db.tree().root_page(), key);
  EXPECT_TRUE(leaf.has_value());
  auto entry = btree::newest_entry_of(leaf->number(), leaf->body(), key);
  EXPECT_TRUE(entry.has_value() && entry->has_value());
  std::vector<uint32_t> pages;
  if ((*entry)->overflow) {
    EXPECT_TRUE(btree::overflow_chain_pages(db.file(), *(*entry)->overflow, pages).has_value());
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

std::vector<uint32_t> listed(const Database& db) {
  std::vector<uint32_t> pages;
  for (uint32_t page = 0; page < db.file().page_count(); ++page) {
    if (db.tree().free_pages().is_listed(page)) pages.push_back(page);
  }
  return pages;
}

// The database is sound and its free set is what a walk of its tree finds free, but for
// pages that never held anything (room a killed process had reserved at the file's end,
// which the pages written after the open then passed).
void expect_sound(Database& db) {
  const IntegrityReport report = check_integrity(db);
  EXPECT_TRUE(report.valid()) << (report.issues.empty() ? "" : report.issues.front());
  auto walked = db.tree().unreachable_pages(db.file());
  ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
  const std::vector<uint32_t> free = listed(db);
  EXPECT_TRUE(std::includes(walked->begin(), walked->end(), free.begin(), free.end()));
  for (const uint32_t page : *walked) {
    if (std::binary_search(free.begin(), free.end(), page)) continue;
    const auto image = db.file().page(page);
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0; }))
        << "page " << page << " is free but not listed";
  }
}

class DatabaseFreePagesTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("free.nvx"); }
  std::unique_ptr<Database> open() {
    auto db = Database::open(path());
    EXPECT_TRUE(db.has_value()) << db.error().to_string();
    return db ? std::move(*db) : nullptr;
  }
  // A database holding the long record among short ones, synced and closed.
  void create() {
    auto db = Database::create(path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->create_table(kTable));
    ASSERT_EQ((*db)->insert(kTable, long_doc('a')).value(), kLongId);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*db)->insert(kTable, json{{"n", i}}));
    ASSERT_TRUE((*db)->sync());
  }

  TempDir dir_;
};

TEST_F(DatabaseFreePagesTest, FreedChainsSurviveTheOpenAndAreTakenAgain) {
  const struct Change {
    const char* name;
    std::function<bool(Database&)> apply;
    bool long_after;  // the record is long afterwards
  } changes[] = {
      {"replaced by a long record", [](Database& db) { return db.update(kTable, kLongId, long_doc('b')).value_or(false); },
       true},
      {"replaced by a short record",
       [](Database& db) { return db.update(kTable, kLongId, json{{"body", "short"}}).value_or(false); }, false},
      {"deleted", [](Database& db) { return db.remove(kTable, kLongId).value_or(false); }, false},
      {"replaced until its leaf compacts",
       [](Database& db) {
         for (int i = 0; i < 60; ++i) {
           if (!db.update(kTable, kLongId, long_doc(static_cast<char>('c' + i % 20))).value_or(false)) return false;
         }
         return true;
       },
       true},
  };
  enum class Ending { CleanClose, KillAfterSync, KillBeforeSync };
  const struct {
    const char* name;
    Ending ending;
  } endings[] = {{"clean close", Ending::CleanClose},
                 {"kill after the sync", Ending::KillAfterSync},
                 {"kill before the sync", Ending::KillBeforeSync}};
  for (const auto& change : changes) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string(change.name) + ", " + ending.name);
      std::filesystem::remove_all(dir_.path());
      std::filesystem::create_directories(dir_.path());
      ASSERT_NO_FATAL_FAILURE(create());
      std::vector<uint32_t> old_chain;
      {
        auto db = open();
        old_chain = chain_of(*db, kLongId);
      }
      ASSERT_EQ(old_chain.size(), 3u);
      if (ending.ending == Ending::CleanClose) {
        auto db = open();
        ASSERT_TRUE(change.apply(*db));
        ASSERT_TRUE(db->sync());
      } else {
        const bool sync = ending.ending == Ending::KillAfterSync;
        const int code = testing::run_as_crashing_process([&] {
          auto db = Database::open(path());
          if (!db) return 1;
          if (!change.apply(**db)) return 2;
          if (sync && !(*db)->sync()) return 3;
          testing::crash_now();
        });
        ASSERT_EQ(code, 0);
      }

      auto db = open();
      ASSERT_NE(db, nullptr);
      const std::vector<uint32_t> free_now = listed(*db);
      if (change.long_after) {
        // A long record written again keeps its chain's pages (a replay too).
        EXPECT_EQ(chain_of(*db, kLongId), old_chain);
        EXPECT_TRUE(free_now.empty());
      } else {
        // The old chain is free (a replay that applied the change freed it again).
        EXPECT_TRUE(chain_of(*db, kLongId).empty());
        for (const uint32_t page : old_chain) {
          EXPECT_TRUE(std::binary_search(free_now.begin(), free_now.end(), page)) << "page " << page;
        }
      }
      ASSERT_NO_FATAL_FAILURE(expect_sound(*db));

      // After a sync nothing of a freed chain is in a durable state: a new long record
      // takes free pages instead of growing the file (by the three a kept chain still holds).
      ASSERT_TRUE(db->sync());
      const uint32_t pages = db->file().page_count();
      auto id = db->insert(kTable, long_doc('z'));
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(db->file().page_count(), pages + (change.long_after ? old_chain.size() : 0));
      ASSERT_NO_FATAL_FAILURE(expect_sound(*db));
      db.reset();
      db = open();
      ASSERT_NE(db, nullptr);
      ASSERT_NO_FATAL_FAILURE(expect_sound(*db));
      json expected = long_doc('z');
      expected["_id"] = *id;
      EXPECT_EQ(db->get(kTable, *id).value(), expected);
    }
  }
}

TEST_F(DatabaseFreePagesTest, FileWithNothingFreedHasNoFreePageRows) {
  auto db = Database::create(path());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE((*db)->insert(kTable, long_doc('a')));
  ASSERT_TRUE((*db)->update(kTable, kLongId, json{{"extra", 1}}).value());  // before any flush: free at once
  ASSERT_TRUE((*db)->insert(kTable, long_doc('b')));                         // takes those pages
  ASSERT_TRUE((*db)->sync());
  EXPECT_EQ((*db)->tree().free_pages().listed_count(), 0u);
  auto rows = (*db)->tree().scan_live_keys((*db)->file(), record_key(kMetadataTable, kFreePagesRowPrefix));
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

TEST_F(DatabaseFreePagesTest, DamagedRowIsFoundAgainByAWalk) {
  ASSERT_NO_FATAL_FAILURE(create());
  {
    auto db = open();
    ASSERT_TRUE(db->remove(kTable, kLongId).value());
    ASSERT_TRUE(db->sync());
    ASSERT_EQ(listed(*db).size(), 3u);
    // A row that lists a page of the tree's header area: no write makes one.
    std::string bits(btree::FreePages::kBlockBytes, '\0');
    bits[0] = 1;
    ASSERT_TRUE(db->put(kMetadataTable, free_pages_row_id(0), bits));
  }
  std::vector<std::string> warnings;
  std::unique_ptr<Database> db;
  {
    util::ScopedEventReceiver receiver([&](const util::Event& e) {
      if (e.level == util::EventLevel::Warn) warnings.emplace_back(e.message);
    });
    db = open();
  }
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("found the free pages again by a walk"), std::string::npos) << warnings[0];
  EXPECT_EQ(listed(*db).size(), 3u);
  ASSERT_NO_FATAL_FAILURE(expect_sound(*db));
  // The next flush stores the set anew: the following open reads it without a warning.
  ASSERT_TRUE(db->insert(kTable, json{{"n", 9}}));
  db.reset();
  warnings.clear();
  {
    util::ScopedEventReceiver receiver([&](const util::Event& e) {
      if (e.level == util::EventLevel::Warn) warnings.emplace_back(e.message);
    });
    db = open();
  }
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(listed(*db).size(), 3u);
}

TEST_F(DatabaseFreePagesTest, RowListingAPageInUseIsReportedByTheIntegrityCheck) {
  ASSERT_NO_FATAL_FAILURE(create());
  uint32_t in_use = 0;
  {
    auto db = open();
    in_use = chain_of(*db, kLongId)[1];
    // No write lists a page the tree reaches: a fault of this code, or a row written by hand.
    std::array<uint8_t, btree::FreePages::kBlockBytes> bits{};
    bits[in_use / 8] = static_cast<uint8_t>(1u << (in_use % 8));
    ASSERT_TRUE(db->put(kMetadataTable, free_pages_row_id(0), encode_free_pages_row(bits)));
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  const IntegrityReport report = check_integrity(*db);
  EXPECT_FALSE(report.valid());
  const std::string expected = "page " + std::to_string(in_use) + " is listed free but in use";
  EXPECT_TRUE(std::any_of(report.issues.begin(), report.issues.end(),
                          [&](const std::string& issue) { return issue.find(expected) != std::string::npos; }))
      << (report.issues.empty() ? "no issue" : report.issues.front());
}

TEST_F(DatabaseFreePagesTest, FileWrittenBeforeFreesAndReusesPagesFromItsFirstOpen) {
  // Written by the build before pages were freed: it holds a 9 KB record, people_401, and
  // no free-page row.
  std::filesystem::copy_file(std::string(NORVANE_SOURCE_DIR) + "/tests/storage/data/small_database_run_splits.nvx",
                             path());
  std::vector<uint32_t> old_chain;
  {
    auto db = open();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->tree().free_pages().listed_count(), 0u);
    old_chain = chain_of(*db, "people_401", "people");
    ASSERT_EQ(old_chain.size(), 3u);
    ASSERT_TRUE(db->update("people", "people_401", json{{"bio", "short now"}}).value_or(false));
    EXPECT_EQ(listed(*db), old_chain);
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(listed(*db), old_chain) << "the close stored the set";
  ASSERT_NO_FATAL_FAILURE(expect_sound(*db));
  auto id = db->insert("people", long_doc('n'));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(chain_of(*db, *id, "people"), old_chain);
  ASSERT_NO_FATAL_FAILURE(expect_sound(*db));
}

}  // namespace
}  // namespace norvane::storage
