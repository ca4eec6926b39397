/*
 * Tests RamStore's record operations and its running memory estimate. Inserts take ids
 * "<table>_<n>" from a counter per table, create missing tables and store compact JSON with sorted
 * keys. Updates merge top-level members, removes drop the key from the table's order, and inserts
 * and removes each take a write number. The estimate is checked against hand-worked constants and
 * against estimate_from_scratch after every kind of change.
 */
#include "storage/ram/ram_store.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/json_writer.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

// Far above any estimate here, so no insert is refused for size.
constexpr uint64_t kNoPracticalLimit = std::numeric_limits<uint64_t>::max() / 2;

std::vector<std::string> keys_in_order(const RamStore& store, std::string_view table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : store.table(table)->rows_in_order()) keys.emplace_back(key);
  return keys;
}

// Records a failure but returns null so the test can go on.
json must_get(const RamStore& store, std::string_view table, std::string_view id) {
  auto got = store.get(table, id);
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value()) << id;
  return got->value_or(json());
}

// The estimate from scratch: 544 + per table 72 + per row (key + value + 48) + per
// order entry (key + 24).
uint64_t estimate_from_scratch(const RamStore& store) {
  uint64_t total = 544;
  for (const auto& [name, table] : store.tables()) {
    total += 72;
    // A key is counted twice: once with its row and once in the order list.
    for (const auto& [key, value] : table.rows_in_order()) total += key.size() + value.size() + 48;
    for (const std::string& key : table.order()) total += key.size() + 24;
  }
  return total;
}

TEST(RamStore, InsertNumbersIdsPerTableAndCreatesTables) {
  RamStore store("s", kNoPracticalLimit);
  EXPECT_EQ(store.insert("users", json{{"n", 1}}).value(), "users_1");
  EXPECT_EQ(store.insert("users", json{{"n", 2}}).value(), "users_2");
  EXPECT_EQ(store.insert("orders", json{{"n", 3}}).value(), "orders_1");
  EXPECT_EQ(store.insert("users", json{{"n", 4}}).value(), "users_3");
  EXPECT_EQ(store.auto_ids().at("users"), 3u);
  EXPECT_EQ(store.auto_ids().at("orders"), 1u);
  // Each insert takes one write number, across tables.
  EXPECT_EQ(store.write_counter(), 4u);
}

TEST(RamStore, InsertWritesIdIntoObjectsOnly) {
  RamStore store("s", kNoPracticalLimit);
  struct Case {
    json document;
    std::string stored;
  };
  // Objects get _id set to the assigned id, replacing any given one, and their keys sorted.
  // Arrays, strings and null are stored unchanged but still use up an id.
  const Case cases[] = {
      {json{{"_id", "mine"}, {"b", 1}, {"a", true}}, R"({"_id":"t_1","a":true,"b":1})"},
      {json::array({1, 2}), "[1,2]"},
      {json("text"), R"("text")"},
      {json(nullptr), "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = store.insert("t", c.document).value();
    EXPECT_EQ(id, "t_" + std::to_string(++n));
    EXPECT_EQ(*store.table("t")->get(id), c.stored);
  }
}

TEST(RamStore, AcceptsNamesAndIdsTheDiskEngineRefuses) {
  RamStore store("s", kNoPracticalLimit);
  // Colons in table names are accepted and carried into the id.
  EXPECT_EQ(store.insert("a:b", json{{"x", 1}}).value(), "a:b_1");
  EXPECT_EQ(must_get(store, "a:b", "a:b_1")["x"], 1);
}

TEST(RamStore, MemoryLimitRefusesAndUsesUpTheIdNumber) {
  // 616 for the empty store with table t, plus the 23-byte stored text, gives 639, so a limit of
  // 638 refuses.
  const uint64_t estimate_with_table = 544 + 72;
  const uint64_t stored_length = std::string(R"({"_id":"t_1","v":"abc"})").size();
  const uint64_t exact_limit = estimate_with_table + stored_length;

  RamStore store("s", exact_limit - 1);
  auto refused = store.insert("t", json{{"v", "abc"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DbErrorKind::DatabaseFull);
  EXPECT_EQ(refused.error().to_string(), "Database is full (max pages reached)");
  // The table the insert created stays; no row, no write number.
  ASSERT_NE(store.table("t"), nullptr);
  EXPECT_EQ(store.table("t")->row_count(), 0u);
  EXPECT_EQ(store.write_counter(), 0u);

  store.set_memory_limit(exact_limit);
  // t_1 was used up by the refused insert; t_2 is as long as t_1, so equal passes.
  EXPECT_EQ(store.insert("t", json{{"v", "abc"}}).value(), "t_2");
  // Allowed at exactly 639, yet the estimate afterwards is 78 higher (key 3 + 48, order 3 + 24).
  // The limit is held against the estimate plus the stored text's length alone.
  EXPECT_EQ(store.estimate_memory(), exact_limit + (3 + 48 + 3 + 24));

  store.set_memory_limit(std::nullopt);
  EXPECT_TRUE(store.insert("t", json{{"v", std::string(10000, 'x')}}).has_value());
}

TEST(RamStore, CreateTableRefusesAnExistingTableAndKeepsIt) {
  RamStore store("s", kNoPracticalLimit);
  EXPECT_TRUE(store.create_table("t").has_value());
  ASSERT_TRUE(store.insert("t", json{{"a", 1}}).has_value());
  // A second create fails but doesn't reset the table or its counter, so the next id is t_2.
  auto again = store.create_table("t");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Validation error: Table 't' already exists");
  EXPECT_EQ(store.table("t")->row_count(), 1u);
  EXPECT_EQ(store.insert("t", json{{"a", 2}}).value(), "t_2");
}

TEST(RamStore, GetOfMissingTableOrIdIsAbsentNotAnError) {
  RamStore store("s", kNoPracticalLimit);
  ASSERT_TRUE(store.insert("t", json{{"a", 1}}).has_value());
  // A missing table and a missing id both give a successful result holding no record, from get and
  // get_text alike.
  for (auto [table, id] : {std::pair{"nope", "t_1"}, std::pair{"t", "t_9"}}) {
    auto got = store.get(table, id);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_FALSE(store.get_text(table, id).value().has_value());
  }
}

TEST(RamStore, GetTextIsTheCompactSortedRecord) {
  RamStore store("s", kNoPracticalLimit);
  // Input with a non-ASCII string, a float written as 1.0 and an exponent checks that get_text
  // matches util::to_json_text, also after an update.
  ASSERT_TRUE(store.insert("t", json::parse(R"({"z":1.0,"a":"é\n","m":[1e20,null]})")).has_value());
  const std::string expected = util::to_json_text(store.get("t", "t_1").value().value());
  EXPECT_EQ(store.get_text("t", "t_1").value(), expected);
  ASSERT_TRUE(store.update("t", "t_1", json{{"b", 2}}).value());
  EXPECT_EQ(store.get_text("t", "t_1").value(), util::to_json_text(store.get("t", "t_1").value().value()));
}

TEST(RamStore, UpdateMergesTopLevelMembersOfObjects) {
  RamStore store("s", kNoPracticalLimit);
  ASSERT_TRUE(store.insert("t", json{{"a", 1}, {"b", json{{"x", 1}, {"y", 2}}}}).has_value());
  ASSERT_TRUE(store.insert("t", json::array({1})).has_value());

  struct Case {
    std::string id;
    json patch;
    json expected;
  };
  // Cases run in order on the same records. The nested b is replaced whole, so y is lost. A
  // non-object patch changes nothing yet reports true. A patch may overwrite _id. An array record
  // ignores the patch but still reports true.
  const Case cases[] = {
      {"t_1", json{{"b", json{{"x", 9}}}, {"c", "new"}},
       json{{"_id", "t_1"}, {"a", 1}, {"b", json{{"x", 9}}}, {"c", "new"}}},
      {"t_1", json::array({"not", "an", "object"}), json{{"_id", "t_1"}, {"a", 1}, {"b", json{{"x", 9}}}, {"c", "new"}}},
      {"t_1", json{{"_id", "renamed"}}, json{{"_id", "renamed"}, {"a", 1}, {"b", json{{"x", 9}}}, {"c", "new"}}},
      {"t_2", json{{"a", 1}}, json::array({1})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(store.update("t", c.id, c.patch).value());
    EXPECT_EQ(must_get(store, "t", c.id), c.expected);
  }
  // Updates, even the one that changes _id, keep the key's place in the order.
  EXPECT_EQ(keys_in_order(store, "t"), (std::vector<std::string>{"t_1", "t_2"}));
  const uint64_t writes = store.write_counter();
  // Updating a missing record or table reports false and takes no write number, unlike remove.
  EXPECT_FALSE(store.update("t", "t_9", json{{"a", 1}}).value());
  EXPECT_FALSE(store.update("none", "t_1", json{{"a", 1}}).value());
  EXPECT_EQ(store.write_counter(), writes);
}

TEST(RamStore, DeleteRemovesOnceAndDropsTheKeyFromTheOrder) {
  RamStore store("s", kNoPracticalLimit);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.insert("t", json{{"i", i}}).has_value());
  EXPECT_TRUE(store.remove("t", "t_2").value());
  EXPECT_FALSE(store.remove("t", "t_2").value());
  EXPECT_FALSE(store.remove("none", "t_1").value());
  EXPECT_EQ(keys_in_order(store, "t"), (std::vector<std::string>{"t_1", "t_3"}));
  EXPECT_EQ(store.table("t")->row_count(), 2u);
  // Every delete takes a write number, also of a missing record.
  EXPECT_EQ(store.write_counter(), 6u);
  // Three inserts plus three removes give the 6 above. Removing doesn't lower the counter, so the
  // next id is t_4.
  EXPECT_EQ(store.insert("t", json{{"i", 3}}).value(), "t_4");
}

TEST(RamTable, StoringAKeyAgainKeepsItsPlace) {
  RamTable table;
  table.put("a", "1");
  table.put("b", "2");
  // Putting a again replaces its value without adding a second order entry.
  table.put("a", "3");
  const auto rows = table.rows_in_order();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (RamTable::RowView{"a", "3"}));
  EXPECT_EQ(rows[1], (RamTable::RowView{"b", "2"}));
  // 72 + 2 * (1 + 1 + 48) + 2 * (1 + 24) = 222: two rows and two order entries, not three.
  EXPECT_EQ(table.memory_bytes(), 72u + (1 + 1 + 48) * 2 + (1 + 24) * 2);
}

TEST(RamStore, RunningEstimateFollowsEveryChange) {
  RamStore store("s", kNoPracticalLimit);
  EXPECT_EQ(store.estimate_memory(), 544u);
  ASSERT_TRUE(store.create_table("empty").has_value());
  // 544 for the store plus 72 for one table.
  EXPECT_EQ(store.estimate_memory(), 616u);

  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.insert(i % 2 ? "odd" : "even", json{{"i", i}}).has_value());
  EXPECT_EQ(store.estimate_memory(), estimate_from_scratch(store));
  // A growing update, a shrinking one and two removes follow; after each, the running estimate
  // must match a full recount.
  ASSERT_TRUE(store.update("odd", "odd_3", json{{"big", std::string(500, 'b')}}).value());
  EXPECT_EQ(store.estimate_memory(), estimate_from_scratch(store));
  ASSERT_TRUE(store.update("odd", "odd_3", json{{"big", ""}}).value());
  EXPECT_EQ(store.estimate_memory(), estimate_from_scratch(store));
  ASSERT_TRUE(store.remove("even", "even_4").value());
  ASSERT_TRUE(store.remove("even", "even_1").value());
  EXPECT_EQ(store.estimate_memory(), estimate_from_scratch(store));
}

TEST(RamStore, PhysicalMemoryIsKnown) { EXPECT_GT(total_physical_memory(), 0u); }

}  // namespace
}  // namespace norvane::storage
