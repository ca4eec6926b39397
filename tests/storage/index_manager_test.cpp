/*
 * Exercises IndexManager, which keeps named indexes over a table's columns and files record ids
 * under a key built from those columns. add_record and remove_record reach every index of the
 * record's table, and lookup returns the ids under one key. A lookup string must be spelled the
 * way the static index_key builds keys: the compact JSON of each column value, joined by colons.
 */
#include "storage/indexes/index_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvane::storage {
namespace {

using nlohmann::json;

// Defaults to a non-unique BTree index, so most tests give only name, table and columns.
IndexDef def(std::string name, std::string table, std::vector<std::string> columns,
             IndexType type = IndexType::BTree, bool unique = false) {
  return IndexDef{std::move(name), std::move(table), std::move(columns), type, unique};
}

// Sorting makes the comparison independent of the order in which lookup returns several ids.
std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(IndexManager, IndexKeyJoinsCompactJsonOfTheColumns) {
  const json record{{"name", "Ann"}, {"age", 30}, {"tags", json::array({1, "x"})}};
  struct Case {
    std::vector<std::string> columns;
    std::optional<std::string> key;
  };
  // Strings keep their quotes and arrays their brackets, so "Ann" and 30 give "Ann":30. No columns
  // give the empty key, and a missing column gives no key at all.
  for (const Case& c : {Case{{"name", "age"}, "\"Ann\":30"}, Case{{"tags"}, "[1,\"x\"]"}, Case{{}, ""},
                        Case{{"name", "missing"}, std::nullopt}}) {
    EXPECT_EQ(IndexManager::index_key(record, c.columns), c.key);
  }
  EXPECT_EQ(IndexManager::index_key({{"v", "7"}}, {"v"}), "\"7\"");
  EXPECT_EQ(IndexManager::index_key({{"v", 7}}, {"v"}), "7");
  // A record that is not an object yields no key.
  EXPECT_EQ(IndexManager::index_key(json::array({1}), {"v"}), std::nullopt);
}

TEST(IndexManager, DuplicateNamesAreRefusedWhateverTheTypeOrTable) {
  IndexManager indexes;
  ASSERT_FALSE(indexes.create_index(def("by_city", "users", {"city"})));
  indexes.add_record("users", "users_1", {{"city", "Oslo"}});
  // create_index answers with nothing on success and with the message on refusal, leaving the
  // first index and its entries untouched.
  EXPECT_EQ(indexes.create_index(def("by_city", "shops", {"x"}, IndexType::Hash)), "Index already exists");
  EXPECT_EQ(indexes.index_count(), 1u);
  EXPECT_EQ(indexes.lookup("by_city", "\"Oslo\""), std::vector<std::string>{"users_1"});
}

TEST(IndexManager, EveryTypeGivesTheSameAnswers) {
  IndexManager indexes;
  ASSERT_FALSE(indexes.create_index(def("ordered", "users", {"city"}, IndexType::BTree)));
  ASSERT_FALSE(indexes.create_index(def("hashed", "users", {"city"}, IndexType::Hash)));
  ASSERT_FALSE(indexes.create_index(def("uniq", "users", {"city"}, IndexType::Unique, true)));

  indexes.add_record("users", "users_1", {{"city", "Oslo"}});
  // A Unique index still files both ids under one key.
  indexes.add_record("users", "users_2", {{"city", "Oslo"}});  // "Unique" refuses nothing
  indexes.add_record("users", "users_3", {{"city", "Rome"}});
  indexes.add_record("users", "users_4", {{"name", "no city"}});
  indexes.add_record("shops", "shops_1", {{"city", "Oslo"}});  // another table

  for (const char* name : {"ordered", "hashed", "uniq"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sorted(indexes.lookup(name, "\"Oslo\"")), (std::vector<std::string>{"users_1", "users_2"}));
    EXPECT_EQ(indexes.lookup(name, "\"Rome\""), std::vector<std::string>{"users_3"});
    EXPECT_TRUE(indexes.lookup(name, "\"Paris\"").empty());
  }
  EXPECT_TRUE(indexes.lookup("no such index", "\"Oslo\"").empty());
}

TEST(IndexManager, RemovingTheLastIdOfAKeyRemovesTheKey) {
  IndexManager indexes;
  ASSERT_FALSE(indexes.create_index(def("ordered", "t", {"v"})));
  ASSERT_FALSE(indexes.create_index(def("hashed", "t", {"v"}, IndexType::Hash)));
  const json record{{"v", 1}};
  indexes.add_record("t", "t_1", record);
  // A second add of the same id under the same key keeps one copy, so one remove empties the key.
  indexes.add_record("t", "t_1", record);  // an id is held once
  indexes.remove_record("t", "t_1", record);
  for (const char* name : {"ordered", "hashed"}) EXPECT_TRUE(indexes.lookup(name, "1").empty()) << name;

  // Removing what was never indexed changes nothing.
  indexes.add_record("t", "t_2", record);
  // An id not under the key, or a record whose columns give no key, leaves the index unchanged.
  indexes.remove_record("t", "t_9", record);
  indexes.remove_record("t", "t_2", {{"other", 1}});
  EXPECT_EQ(indexes.lookup("hashed", "1"), std::vector<std::string>{"t_2"});
}

TEST(IndexManager, UpdateAsRemoveOldThenAddNew) {
  IndexManager indexes;
  ASSERT_FALSE(indexes.create_index(def("pair", "t", {"a", "b"})));
  const json before{{"a", 1}, {"b", "x"}};
  const json after{{"a", 1}, {"b", "y"}};
  indexes.add_record("t", "t_1", before);
  // remove needs the old column values to find the old key, so an update removes with the old
  // record before adding the new one.
  indexes.remove_record("t", "t_1", before);
  indexes.add_record("t", "t_1", after);
  EXPECT_TRUE(indexes.lookup("pair", "1:\"x\"").empty());
  EXPECT_EQ(indexes.lookup("pair", "1:\"y\""), std::vector<std::string>{"t_1"});
}

TEST(IndexManager, IndexOverNoColumnsFilesEveryRecordUnderTheEmptyKey) {
  IndexManager indexes;
  ASSERT_FALSE(indexes.create_index(def("all", "t", {})));
  indexes.add_record("t", "t_1", {{"a", 1}});
  indexes.add_record("t", "t_2", json::array());
  EXPECT_EQ(sorted(indexes.lookup("all", "")), (std::vector<std::string>{"t_1", "t_2"}));
}

}  // namespace
}  // namespace norvane::storage
