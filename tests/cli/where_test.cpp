/*
 * Tests how a where clause judges JSON rows: `eval_condition` tests one condition against one row,
 * `clause_holds` joins several conditions with connectors, and `filter_rows` and
 * `collect_matching_ids` apply a clause across a row list. The case table fixes the comparison
 * rules: text and numbers compare across kinds when the text reads as a number, equality and
 * `Contains` ignore case, `Less` is case sensitive, and values of different kinds have no order.
 * The clause tests fix left-to-right joining, the empty clause and which ids are collected.
 */
#include "cli/where.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::cli {
namespace {

using nlohmann::json;

// Builds a `Condition` in field, operator, literal order so table rows stay on one line.
Condition cond(std::string field, CompareOp op, json value) { return Condition{std::move(field), op, std::move(value)}; }

// One table row; `row` is JSON text, parsed only when its test runs.
struct ConditionCase {
  const char* name;
  const char* row;
  Condition condition;
  bool expected;
};

class EvalConditionTest : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(EvalConditionTest, Decides) {
  const auto& c = GetParam();
  // Streaming `c.name` makes a failing assertion name its case.
  EXPECT_EQ(eval_condition(json::parse(c.row), c.condition), c.expected) << c.name;
}

// The generator turns each case's `name` into its test name, so names must be unique and valid
// test identifiers. In numbers_compare_as_doubles, 2^53 + 1 is not a double and rounds to 2^53, so
// the two compare equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvalConditionTest,
    ::testing::Values(
        ConditionCase{"missing_field_fails_not_equal", R"({"a":1})", cond("name", CompareOp::NotEqual, "x"), false},
        ConditionCase{"row_not_object", "5", cond("a", CompareOp::Equal, 5.0), false},
        ConditionCase{"text_literal_equals_number", R"({"age":30})", cond("age", CompareOp::Equal, "30"), true},
        ConditionCase{"number_literal_equals_text", R"({"code":"7.0"})", cond("code", CompareOp::Equal, 7.0), true},
        ConditionCase{"unreadable_text_unequal", R"({"code":"seven"})", cond("code", CompareOp::Equal, 7.0), false},
        ConditionCase{"texts_equal_ignoring_case", R"({"name":"alice"})", cond("name", CompareOp::Equal, "ALICE"), true},
        ConditionCase{"unicode_case_folding", R"({"name":"ÉCOLE"})", cond("name", CompareOp::Equal, "école"), true},
        ConditionCase{"less_is_case_sensitive", R"({"name":"Zed"})", cond("name", CompareOp::Less, "alice"), true},
        ConditionCase{"bool_never_equals_text", R"({"flag":"true"})", cond("flag", CompareOp::Equal, true), false},
        ConditionCase{"bool_equals_bool", R"({"flag":true})", cond("flag", CompareOp::Equal, true), true},
        ConditionCase{"numbers_compare_as_doubles", R"({"n":9007199254740993})",
                      cond("n", CompareOp::Equal, 9007199254740992.0), true},
        ConditionCase{"less_equal_numbers", R"({"x":5})", cond("x", CompareOp::LessEqual, 5.0), true},
        ConditionCase{"greater_equal_numbers", R"({"x":4})", cond("x", CompareOp::GreaterEqual, 5.0), false},
        ConditionCase{"less_equal_texts", R"({"x":"b"})", cond("x", CompareOp::LessEqual, "b"), true},
        // Different kinds have no order: none of the four ordering operators holds.
        ConditionCase{"text_less_equal_number", R"({"x":"abc"})", cond("x", CompareOp::LessEqual, 5.0), false},
        ConditionCase{"text_greater_equal_number", R"({"x":"abc"})", cond("x", CompareOp::GreaterEqual, 5.0), false},
        ConditionCase{"null_less_equal_number", R"({"x":null})", cond("x", CompareOp::LessEqual, 30.0), false},
        ConditionCase{"bool_less", R"({"x":true})", cond("x", CompareOp::Less, 5.0), false},
        ConditionCase{"null_literal_equal", R"({"x":null})", cond("x", CompareOp::Equal, nullptr), true},
        ConditionCase{"null_literal_not_equal", R"({"x":1})", cond("x", CompareOp::NotEqual, nullptr), true},
        ConditionCase{"null_literal_missing_field", R"({"y":1})", cond("x", CompareOp::NotEqual, nullptr), false},
        ConditionCase{"contains_ignoring_case", R"({"s":"Hello World"})", cond("s", CompareOp::Contains, "WORLD"), true},
        ConditionCase{"contains_empty", R"({"s":"abc"})", cond("s", CompareOp::Contains, ""), true},
        ConditionCase{"contains_on_number", R"({"s":123})", cond("s", CompareOp::Contains, "1"), false},
        ConditionCase{"contains_null", R"({"s":"abc"})", cond("s", CompareOp::Contains, nullptr), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two conditions joined by one connector, with connectors applied in list order.
TEST(WhereClauseTest, CombinesLeftToRightWithoutPrecedence) {
  // a = 1 OR b = 2 AND c = 3 reads as (a = 1 OR b = 2) AND c = 3.
  WhereClause clause{{cond("a", CompareOp::Equal, 1.0), cond("b", CompareOp::Equal, 2.0), cond("c", CompareOp::Equal, 3.0)},
                     {LogicalOp::Or, LogicalOp::And}};
  // (1 = 1 OR 0 = 2) is true, AND 0 = 3 is false, so the row fails; AND binding first would have
  // made it pass.
  EXPECT_FALSE(clause_holds(json::parse(R"({"a":1,"b":0,"c":0})"), clause));
  EXPECT_TRUE(clause_holds(json::parse(R"({"a":1,"b":0,"c":3})"), clause));
  // (0 = 1 OR 2 = 2) is true, AND 3 = 3 is true.
  EXPECT_TRUE(clause_holds(json::parse(R"({"a":0,"b":2,"c":3})"), clause));
}

// One condition with one connector; the extra connector has no right operand, so only the
// condition decides.
TEST(WhereClauseTest, TrailingConnectorIsPassedOver) {
  WhereClause clause{{cond("a", CompareOp::Equal, 1.0)}, {LogicalOp::And}};
  EXPECT_TRUE(clause_holds(json::parse(R"({"a":1})"), clause));
  EXPECT_FALSE(clause_holds(json::parse(R"({"a":2})"), clause));
}

// An empty `WhereClause` differs from `std::nullopt`: the empty clause matches no row, while
// `std::nullopt` matches every row.
TEST(WhereClauseTest, ClauseWithoutConditionSelectsNothing) {
  const std::vector<json> rows{json::parse(R"({"_id":"t_1"})"), json::parse(R"({"_id":"t_2"})")};
  EXPECT_TRUE(filter_rows(rows, WhereClause{}).empty());
  EXPECT_TRUE(collect_matching_ids(rows, WhereClause{}).empty());
}

TEST(WhereClauseTest, FilterKeepsOrderAndIdsNeedText) {
  const std::vector<json> rows{json::parse(R"({"_id":"t_1","v":1})"), json::parse(R"({"_id":7,"v":1})"),
                               json::parse(R"({"v":1})"), json::parse(R"({"_id":"t_4","v":2})"),
                               json::parse(R"({"_id":"t_5","v":1})")};
  WhereClause v_is_1{{cond("v", CompareOp::Equal, 1.0)}, {}};
  // Rows one, two, three and five have v equal to 1, so four rows pass, in input order.
  EXPECT_EQ(filter_rows(rows, v_is_1).size(), 4u);
  // Only text `_id`s are collected: row two's numeric `_id` and row three's missing one are
  // skipped.
  EXPECT_EQ(collect_matching_ids(rows, v_is_1), (std::vector<std::string>{"t_1", "t_5"}));
  // With no clause, every row counts, so the text ids of rows one, four and five come back.
  EXPECT_EQ(collect_matching_ids(rows, std::nullopt), (std::vector<std::string>{"t_1", "t_4", "t_5"}));
}

}  // namespace
}  // namespace norvane::cli
