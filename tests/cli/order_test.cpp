/*
 * Tests sort_rows, which orders JSON rows by one field through a SortSpec, and the key helpers
 * compare_sort_keys and value_sort_key. Each row records its input position, so the result reads
 * back as a list of positions. That shows both the order across value kinds and that ties keep
 * input order in either direction.
 */
#include "cli/order.h"

#include <gtest/gtest.h>

#include <vector>

namespace norvane::cli {
namespace {

using nlohmann::json;

// Rows {"v": value, "i": position}; the sort result is read back as positions.
std::vector<int> sorted_positions(const std::vector<json>& values, const SortSpec& spec) {
  std::vector<json> rows;
  for (size_t i = 0; i < values.size(); ++i) {
    json row = {{"i", i}};
    // A kAbsent entry leaves the row without a "v" field, so rows with a missing field are sorted
    // alongside rows that have one.
    if (!values[i].is_discarded()) row["v"] = values[i];
    rows.push_back(std::move(row));
  }
  sort_rows(rows, spec);
  std::vector<int> positions;
  for (const auto& row : rows) positions.push_back(row["i"].get<int>());
  return positions;
}

const json kAbsent = json(json::value_t::discarded);

// Ascending kind order is null, false, true, numbers by value, strings by bytes ("10" before "9",
// "Apple" before "apple"), arrays, then objects.
TEST(SortRowsTest, OrdersKindsAscending) {
  // null, true, false, 10, -3.5, 2, "9", "10", "Apple", "apple", [1], {"a":1}
  const std::vector<json> values{nullptr, true, false, 10, -3.5, 2, "9", "10", "Apple", "apple",
                                 json::array({1}), json{{"a", 1}}};
  EXPECT_EQ(sorted_positions(values, SortSpec::ascending("v")),
            (std::vector<int>{0, 2, 1, 4, 5, 3, 7, 6, 8, 9, 10, 11}));
}

// A missing field and null share one key, so rows 1 and 3 tie. Descending flips the order of
// unequal keys, but ties still keep input order, 1 before 3.
TEST(SortRowsTest, DescendingReversesComparisonButKeepsTies) {
  const std::vector<json> values{1, kAbsent, 3, nullptr, 1, 3};
  EXPECT_EQ(sorted_positions(values, SortSpec::descending("v")), (std::vector<int>{2, 5, 0, 4, 1, 3}));
  EXPECT_EQ(sorted_positions(values, SortSpec::ascending("v")), (std::vector<int>{1, 3, 0, 4, 2, 5}));
}

TEST(SortRowsTest, EqualKeysKeepInputOrder) {
  // 2 and 2.0; 2^53 and 2^53 + 1; different arrays; different objects.
  EXPECT_EQ(sorted_positions({2.0, 2, 1}, SortSpec::ascending("v")), (std::vector<int>{2, 0, 1}));
  // 2^53 + 1 and 2^53 compare equal, so the larger value stays first. Arrays and objects likewise
  // tie whatever their contents.
  EXPECT_EQ(sorted_positions({9007199254740993ULL, 9007199254740992ULL}, SortSpec::ascending("v")),
            (std::vector<int>{0, 1}));
  EXPECT_EQ(sorted_positions({json::array({2}), json::array({1})}, SortSpec::ascending("v")),
            (std::vector<int>{0, 1}));
  EXPECT_EQ(sorted_positions({json{{"b", 1}}, json{{"a", 1}}}, SortSpec::ascending("v")), (std::vector<int>{0, 1}));
}

TEST(SortRowsTest, NegativeZeroJustBelowZero) {
  // -0.0 ranks below 0.0 and above -1e-300, giving positions 2, 1, 0.
  EXPECT_EQ(sorted_positions({0.0, -0.0, -1e-300}, SortSpec::ascending("v")), (std::vector<int>{2, 1, 0}));
}

TEST(SortRowsTest, FieldLookupIsCaseSensitive) {
  // No row has "Name", so every key is absent, all rows tie and the order stays as given.
  std::vector<json> rows{json{{"name", "b"}}, json{{"name", "a"}}};
  sort_rows(rows, SortSpec::ascending("Name"));
  EXPECT_EQ(rows[0]["name"], "b");
}

TEST(SortRowsTest, TextPrefixSortsFirstAndBytesDecide) {
  // Bytes decide, so "ab" precedes "abc", and "é", whose first UTF-8 byte is above any ASCII
  // letter, follows "z".
  EXPECT_EQ(sorted_positions({"abc", "ab", "é", "z"}, SortSpec::ascending("v")), (std::vector<int>{1, 0, 3, 2}));
}

TEST(SortKeyTest, KeysCompareAsTheOrderSays) {
  // compare_sort_keys takes pointers, with nullptr meaning an absent field, and returns a
  // negative, zero or positive result. value_sort_key gives an absent field and a JSON null the
  // same key.
  const json minus_one = -1;
  const json one = 1.0;
  const json text = "x";
  EXPECT_LT(compare_sort_keys(&minus_one, &one), 0);
  EXPECT_GT(compare_sort_keys(&text, &one), 0);
  EXPECT_EQ(compare_sort_keys(nullptr, nullptr), 0);
  const json null_value = nullptr;
  EXPECT_EQ(value_sort_key(nullptr), value_sort_key(&null_value));
}

}  // namespace
}  // namespace norvane::cli
