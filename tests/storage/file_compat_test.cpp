// Files stay compatible across changes of the write path: a database built by a fixed
// sequence of operations is checked in twice. tests/storage/data/small_database.nvx was
// written before leaves split after growing runs: it must open, read as the sequence says
// and take more writes. tests/storage/data/small_database_run_splits.nvx pins the bytes
// the sequence leaves now, after close, the header's two time fields aside.
//
// To rebuild the pinned file (only when the page layout is meant to change):
//   NORVANE_WRITE_COMPAT_FILE=tests/storage/data/small_database_run_splits.nvx
//   build/tests/norvane_storage_tests --gtest_filter='FileCompat.*'
#include <cstdlib>
#include <filesystem>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "storage/database/unique_value_rows.h"
#include "util/json_reader.h"

namespace norvane::storage {
namespace {

using testing::TempDir;
using nlohmann::json;

constexpr size_t kTimeFieldsAt = 36;  // created_at, modified_at: two i64 in page 0
constexpr size_t kTimeFieldsLen = 16;
constexpr size_t kFlushCountAt = 28;  // the number of the last flush: an i64 in page 0
constexpr size_t kFlushCountLen = 8;
constexpr size_t kFlushTokenAt = 128;  // random, drawn anew by every flush: a u64 in page 0
constexpr size_t kFlushTokenLen = 8;

std::string data_file(const char* name) { return std::string(NORVANE_SOURCE_DIR) + "/tests/storage/data/" + name; }
std::string checked_in_file() { return data_file("small_database.nvx"); }
std::string pinned_file() { return data_file("small_database_run_splits.nvx"); }

const char* const kWords[] = {"river", "stone", "lantern", "harbour", "meadow", "copper", "willow", "ember"};

// The fixed sequence: tables with and without constraints, inserts (one value long enough
// for an overflow chain), updates, deletes, a dropped table, postings for every text field,
// and enough keys for leaf and internal splits.
void build(Database& db) {
  ASSERT_TRUE(db.create_table("people").has_value());
  ASSERT_TRUE(db.create_table_with_constraints("accounts", {{"email", ConstraintKind::unique()}}).has_value());
  for (int i = 1; i <= 400; ++i) {
    json doc = {{"name", "person " + std::to_string(i)},
                {"age", 20 + i % 50},
                {"bio", std::string(kWords[i % 8]) + " near the " + kWords[(i * 3) % 8] + " number " + std::to_string(i)}};
    ASSERT_TRUE(db.insert("people", doc).has_value());
  }
  json big = {{"name", "long"}, {"bio", std::string(9000, 'x') + " lantern"}};
  ASSERT_TRUE(db.insert("people", big).has_value());
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(db.insert("accounts", json{{"email", "user" + std::to_string(i) + "@example.org"}}).has_value());
  }
  for (int i = 1; i <= 400; i += 7) {
    ASSERT_TRUE(db.update("people", "people_" + std::to_string(i), json{{"bio", "moved to the harbour"}}).value());
  }
  for (int i = 2; i <= 400; i += 11) ASSERT_TRUE(db.remove("people", "people_" + std::to_string(i)).value());
  ASSERT_TRUE(db.create_table("scratch").has_value());
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(db.insert("scratch", json{{"note", "copper ember"}}).has_value());
  ASSERT_TRUE(db.drop_table("scratch").has_value());
  ASSERT_TRUE(db.sync().has_value());
}

std::string without_time(std::string bytes) {
  if (bytes.size() >= kTimeFieldsAt + kTimeFieldsLen) {
    bytes.replace(kTimeFieldsAt, kTimeFieldsLen, kTimeFieldsLen, '\0');
    bytes.replace(kFlushCountAt, kFlushCountLen, kFlushCountLen, '\0');
    bytes.replace(kFlushTokenAt, kFlushTokenLen, kFlushTokenLen, '\0');
  }
  return bytes;
}

std::string build_file(const TempDir& dir) {
  const std::string path = dir.file("built.nvx");
  {
    auto db = Database::create(path);
    EXPECT_TRUE(db.has_value());
    if (!db) return {};
    build(**db);
  }
  return testing::read_file(path);
}

// Everything a reader sees: each table's records, counts and the hits of every word.
struct Contents {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> tables;
  std::map<std::string, uint64_t> counts;
  std::map<std::string, std::vector<std::string>> hits;
  bool operator==(const Contents&) const = default;
};

// The constraints and their unique values as the database holds them, values in one order:
// where the file keeps them (in the constraints row, or in rows of their own) may differ.
std::string comparable_constraints(const Database& db) {
  std::string out;
  for (const Constraint& rule : db.constraints().constraints()) {
    out += rule.name + ";";
    if (const auto* values = db.constraints().unique_values_of(rule.table, rule.column)) {
      for (const auto& value : values->sorted()) out += value + ",";
    }
  }
  return out;
}

Contents read_contents(const std::string& path) {
  Contents out;
  auto db = Database::open(path);
  EXPECT_TRUE(db.has_value()) << db.error().to_string();
  if (!db) return out;
  for (const auto& table : (*db)->list_tables()) {
    out.tables[table] = (*db)->scan_table(table).value();
    if (table == kMetadataTable) {
      std::erase_if(out.tables[table], [](const auto& row) {
        return row.first == kConstraintsRow || row.first.starts_with(kUniqueValuesRowPrefix);
      });
      out.tables[table].emplace_back(kConstraintsRow, comparable_constraints(**db));
    }
    if (table != kMetadataTable) out.counts[table] = (*db)->count(table).value();
  }
  for (const char* word : kWords) {
    for (const auto& hit : (*db)->search(word)) out.hits[word].push_back(hit.key);
  }
  EXPECT_TRUE((*db)->tree().check_structure((*db)->file()).ok());
  return out;
}

TEST(FileCompat, CheckedInFileReadsAsTheSequenceSays) {
  TempDir dir;
  const std::string built = build_file(dir);
  if (const char* target = std::getenv("NORVANE_WRITE_COMPAT_FILE")) testing::write_file(target, built);

  const std::string old_copy = dir.file("old.nvx");
  std::filesystem::copy_file(checked_in_file(), old_copy);
  const Contents old_contents = read_contents(old_copy);
  const Contents new_contents = read_contents(dir.file("built.nvx"));
  EXPECT_EQ(old_contents, new_contents);
  // Spot checks, so that two equally wrong readings cannot pass.
  EXPECT_EQ(old_contents.counts.at("people"), 401u - 37u);
  EXPECT_EQ(old_contents.counts.at("accounts"), 20u);
  EXPECT_FALSE(old_contents.tables.contains("scratch"));
  EXPECT_EQ(old_contents.hits.at("harbour").size() >= 57u, true);
  auto long_one = std::find_if(old_contents.tables.at("people").begin(), old_contents.tables.at("people").end(),
                               [](const auto& row) { return row.first == "people_401"; });
  ASSERT_NE(long_one, old_contents.tables.at("people").end());
  EXPECT_EQ(util::parse_json(long_one->second)->at("bio").get<std::string>().size(), 9008u);
}

TEST(FileCompat, SameSequenceGivesTheSameBytes) {
  TempDir dir;
  const std::string built = build_file(dir);
  const std::string checked_in = testing::read_file(pinned_file());
  ASSERT_EQ(built.size(), checked_in.size());
  const std::string a = without_time(built);
  const std::string b = without_time(checked_in);
  size_t first_difference = 0;
  while (first_difference < a.size() && a[first_difference] == b[first_difference]) ++first_difference;
  EXPECT_EQ(first_difference, a.size()) << "first difference in page " << first_difference / 4096 << " at byte "
                                        << first_difference % 4096;
}

// More writes after the sequence: inserts into every word's postings and the records,
// updates and deletes of old records.
void grow(Database& db) {
  for (int i = 1; i <= 300; ++i) {
    json doc = {{"name", "later " + std::to_string(i)}, {"bio", std::string(kWords[i % 8]) + " and " + kWords[(i * 5) % 8]}};
    ASSERT_TRUE(db.insert("people", doc).has_value());
  }
  for (int i = 3; i <= 400; i += 13) {
    ASSERT_TRUE(db.update("people", "people_" + std::to_string(i), json{{"bio", "ember in the meadow"}}).has_value());
  }
  for (int i = 5; i <= 400; i += 17) ASSERT_TRUE(db.remove("people", "people_" + std::to_string(i)).has_value());
  ASSERT_TRUE(db.sync().has_value());
}

TEST(FileCompat, FileWrittenBeforeGrowsLikeANewOne) {
  TempDir dir;
  const std::string old_copy = dir.file("old.nvx");
  const std::string new_copy = dir.file("new.nvx");
  std::filesystem::copy_file(checked_in_file(), old_copy);
  std::filesystem::copy_file(pinned_file(), new_copy);
  for (const auto& path : {old_copy, new_copy}) {
    auto db = Database::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_NO_FATAL_FAILURE(grow(**db));
  }
  const Contents old_contents = read_contents(old_copy);
  EXPECT_EQ(old_contents, read_contents(new_copy));
  EXPECT_EQ(old_contents.counts.at("people"), 401u + 300u - 59u) << "deletes of the sequence and of the growth, 59 ids in all";
}

// The older file keeps its unique values in the constraints row: it opens and answers from
// them, keeps them there through flushes that leave the registry alone, and moves them to
// rows of their own (the constraints row written again without them) at the first flush
// that changes the registry; it then answers the same after a reopen.
TEST(FileCompat, UniqueValuesOfAnOlderFileMoveToTheirOwnRowsWhenTheRegistryChanges) {
  TempDir dir;
  const std::string path = dir.file("old.nvx");
  std::filesystem::copy_file(checked_in_file(), path);
  const std::string constraints_key = record_key(kMetadataTable, kConstraintsRow);
  const std::string blocks_prefix = record_key(kMetadataTable, kUniqueValuesRowPrefix);
  auto stored = [&](Database& db) {
    auto row = db.get_raw(kMetadataTable, kConstraintsRow).value().value_or("");
    auto blocks = db.tree().scan_live_keys(db.file(), blocks_prefix).value();
    return std::pair(row, blocks.size());
  };
  auto email = [](int i) { return json{{"email", "user" + std::to_string(i) + "@example.org"}}; };
  std::string older_row;
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    std::tie(older_row, std::ignore) = stored(**db);
    EXPECT_EQ(stored(**db).second, 0u);
    EXPECT_EQ((*db)->constraints().unique_values_of("accounts", "email")->size(), 20u);
    EXPECT_FALSE((*db)->insert("accounts", email(7)).has_value());
    ASSERT_TRUE((*db)->insert("people", json{{"name", "later"}}).has_value());
    ASSERT_TRUE((*db)->sync().has_value());
    EXPECT_EQ(stored(**db), std::pair(older_row, size_t{0})) << "a flush that leaves the registry alone";
    ASSERT_TRUE((*db)->insert("accounts", email(21)).has_value());
    ASSERT_TRUE((*db)->sync().has_value());
    const auto [row, blocks] = stored(**db);
    EXPECT_GT(blocks, 0u);
    EXPECT_LT(row.size(), older_row.size()) << "the values left the constraints row";
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ((*db)->constraints().unique_values_of("accounts", "email")->size(), 21u);
  for (int i = 1; i <= 21; ++i) EXPECT_FALSE((*db)->insert("accounts", email(i)).has_value()) << i;
  EXPECT_TRUE((*db)->insert("accounts", email(22)).has_value());
}

}  // namespace
}  // namespace norvane::storage
