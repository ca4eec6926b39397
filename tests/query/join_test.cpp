/*
 * Tests the join helpers. join_values_equal decides whether two key values match, with a null
 * pointer standing for an absent field. merge_rows combines a left and a right row into one
 * object. join_rows pairs the rows of two lists on named key fields. One test builds its expected
 * output with a plain nested loop over join_values_equal and merge_rows, and requires join_rows to
 * produce exactly those rows in the same order.
 */
#include "query/join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::query {
namespace {

using nlohmann::json;

std::vector<json> rows_of(const char* text) {
  std::vector<json> rows;
  for (auto& row : json::parse(text)) rows.push_back(row);
  return rows;
}

struct MatchCase {
  const char* name;
  const char* a;
  const char* b;
  bool expected;
};

class JoinValuesEqualTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(JoinValuesEqualTest, Matches) {
  const auto& c = GetParam();
  const json a = json::parse(c.a);
  const json b = json::parse(c.b);
  // Each case runs in both argument orders, so the match must not depend on which side a value
  // comes from.
  EXPECT_EQ(join_values_equal(&a, &b), c.expected) << c.name;
  EXPECT_EQ(join_values_equal(&b, &a), c.expected) << c.name << " (swapped)";
}

// Numbers match by value across integer and float, with a tolerance near zero (0 against 1e-17),
// but adjacent doubles above 2 differ. 9007199254740993 matches 9007199254740992 because 2^53 + 1
// rounds to 2^53 as a double. Top-level texts ignore case, yet inside arrays both the number kind
// and the case of texts count.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinValuesEqualTest,
    ::testing::Values(MatchCase{"int_and_float", "1", "1.0", true},
                      MatchCase{"text_ignoring_case", R"("Alice")", R"("alice")", true},
                      MatchCase{"text_never_number", R"("1")", "1", false},
                      MatchCase{"nulls_match", "null", "null", true},
                      MatchCase{"tiny_difference_near_zero", "0.0", "1e-17", true},
                      MatchCase{"neighbours_above_two_differ", "2.0", "2.0000000000000004", false},
                      MatchCase{"large_equal_after_rounding", "9007199254740993", "9007199254740992", true},
                      MatchCase{"arrays_tell_number_kinds_apart", "[1]", "[1.0]", false},
                      MatchCase{"arrays_texts_keep_case", R"(["a"])", R"(["A"])", false},
                      MatchCase{"objects_equal", R"({"a":[1,2]})", R"({"a":[1,2]})", true},
                      MatchCase{"bool_and_null", "true", "null", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An absent field matches nothing, not even another absent field, even though two JSON nulls do
// match.
TEST(JoinValuesEqualTest, AbsentNeverMatches) {
  const json null_value = nullptr;
  EXPECT_FALSE(join_values_equal(nullptr, &null_value));
  EXPECT_FALSE(join_values_equal(nullptr, nullptr));
}

TEST(MergeRowsTest, RightKeysThatClashArePrefixed) {
  const json merged = merge_rows(json::parse(R"({"_id":"u_1","name":"Ann","x":1})"),
                                 json::parse(R"({"_id":"o_1","name":"Box","y":2})"));
  // A right key already present on the left gets one more leading underscore: "_id" becomes "__id"
  // and "name" becomes "_name". A key that does not clash, such as "y", is kept unchanged.
  EXPECT_EQ(merged, json::parse(R"({"_id":"u_1","name":"Ann","x":1,"__id":"o_1","_name":"Box","y":2})"));
  // A side that is not an object contributes no keys. Two such sides give an empty object.
  EXPECT_EQ(merge_rows(json(5), json::parse(R"({"a":1})")), json::parse(R"({"a":1})"));
  EXPECT_EQ(merge_rows(json(5), json("x")), json::object());
}

TEST(JoinRowsTest, KeepsLeftOrderThenRightOrder) {
  const auto users = rows_of(R"([{"id":2,"n":"b"}, {"id":1,"n":"a"}, {"n":"no id"}, {"id":3,"n":"c"}])");
  const auto orders = rows_of(R"([{"uid":1,"o":"x"}, {"uid":2.0,"o":"y"}, {"uid":1,"o":"z"}, {"o":"none"}])");
  // The left row with id 2 matches uid 2.0 and gives "by". The row with id 1 matches x and then z,
  // in right-list order. Rows without the key field join nothing, and id 3 has no partner.
  const auto joined = join_rows(users, orders, JoinKeys::make("id", "uid"));
  std::vector<std::string> pairs;
  for (const auto& row : joined) pairs.push_back(row["n"].get<std::string>() + row["o"].get<std::string>());
  EXPECT_EQ(pairs, (std::vector<std::string>{"by", "ax", "az"}));
}

TEST(JoinRowsTest, SameRowsAsPairwiseComparison) {
  // Mixed kinds and near-zero numbers: the hash join must pick exactly the pairs that
  // join_values_equal picks, in the nested-loop order.
  const auto left = rows_of(R"([{"k":0}, {"k":1e-17}, {"k":"A"}, {"k":null}, {"k":[1]}, {"k":-0.0},
                                {"k":2}, {"k":true}, {"k":"1"}, {"k":{"z":1}}])");
  const auto right = rows_of(R"([{"k":-1e-17}, {"k":"a"}, {"k":null}, {"k":[1.0]}, {"k":[1]}, {"k":0},
                                 {"k":2.0}, {"k":1}, {"k":true}, {"k":{"z":1}}, {"k":3e-16}])");
  std::vector<json> expected;
  for (const auto& l : left) {
    for (const auto& r : right) {
      if (join_values_equal(&l["k"], &r["k"])) expected.push_back(merge_rows(l, r));
    }
  }
  EXPECT_EQ(join_rows(left, right, JoinKeys::make("k", "k")), expected);
  // This guards against the equality passing trivially with both results empty.
  EXPECT_FALSE(expected.empty());
}

TEST(JoinRowsTest, EmptySideGivesNothing) {
  EXPECT_TRUE(join_rows({}, rows_of(R"([{"a":1}])"), JoinKeys::make("a", "a")).empty());
  EXPECT_TRUE(join_rows(rows_of(R"([{"a":1}])"), {}, JoinKeys::make("a", "a")).empty());
}

}  // namespace
}  // namespace norvane::query
