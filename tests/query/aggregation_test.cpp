/*
 * Tests the aggregate columns of a query. parse_aggregate turns a written column such as "SUM(a)"
 * into a function, and lookup_field finds a row's value for a field name. compute_aggregate folds
 * a list of rows into one JSON value, and aggregate_rows collects every aggregate of a column list
 * into a single result row. number_to_json decides how a double result is stored: whole values in
 * range become JSON integers and non-finite values become null.
 */
#include "query/aggregation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::query {
namespace {

using nlohmann::json;

// Parses a JSON array literal and returns its elements as separate rows, in order.
std::vector<json> rows_of(const char* text) {
  std::vector<json> rows;
  for (auto& row : json::parse(text)) rows.push_back(row);
  return rows;
}

TEST(ParseAggregateTest, RecognisesOnlyExactCallForms) {
  EXPECT_EQ(parse_aggregate("COUNT(*)"), AggregateFunction(CountAll{}));
  EXPECT_EQ(parse_aggregate("  count(*) "), AggregateFunction(CountAll{}));
  // The function name is case-insensitive, surrounding spaces are trimmed and the argument is
  // upper-cased. With inner spaces, "COUNT( * )" counts a field named "*" rather than every row.
  // Text after the closing parenthesis is dropped.
  EXPECT_EQ(parse_aggregate("COUNT( * )"), AggregateFunction(Count{"*"}));
  EXPECT_EQ(parse_aggregate("sum( price )x"), AggregateFunction(Sum{"PRICE"}));
  EXPECT_EQ(parse_aggregate("Avg(a)"), AggregateFunction(Avg{"A"}));
  EXPECT_EQ(parse_aggregate("min(a)"), AggregateFunction(Min{"A"}));
  EXPECT_EQ(parse_aggregate("MAX(a)"), AggregateFunction(Max{"A"}));
  // A space before the parenthesis, an unknown function, or a plain name that only begins like an
  // aggregate all give no function.
  for (const char* plain : {"SUM (x)", "country", "summary", "maxspeed", "count", "MEDIAN(x)", "SUM)x(", "*"}) {
    EXPECT_FALSE(parse_aggregate(plain).has_value()) << plain;
  }
}

TEST(ParseAggregateTest, AggregateBranchOnlyWhenAColumnParses) {
  // Only a column that parse_aggregate accepts makes a list aggregate. An empty list has none.
  EXPECT_FALSE(has_aggregate_column({"country", "summary", "maxspeed", "*"}));
  EXPECT_TRUE(has_aggregate_column({"name", "count(*)"}));
  EXPECT_FALSE(has_aggregate_column({}));
}

TEST(LookupFieldTest, ExactFirstThenCaseInsensitiveInKeyOrder) {
  const json row = json::parse(R"({"Price": 1, "price": 2})");
  EXPECT_EQ(*lookup_field(row, "price"), 2);
  EXPECT_EQ(*lookup_field(row, "PRICE"), 1);  // no exact "PRICE": "Price" comes first in key order
  EXPECT_EQ(lookup_field(row, "cost"), nullptr);
  // A row that is not an object yields nullptr, as a missing field does.
  EXPECT_EQ(lookup_field(json(5), "price"), nullptr);
}

struct AggregateCase {
  const char* name;
  const char* column;
  const char* rows;
  json expected;
};

class ComputeAggregateTest : public ::testing::TestWithParam<AggregateCase> {};

TEST_P(ComputeAggregateTest, Computes) {
  const auto& c = GetParam();
  auto function = parse_aggregate(c.column);
  ASSERT_TRUE(function.has_value());
  const json result = compute_aggregate(*function, rows_of(c.rows));
  // The type is checked separately because nlohmann::json compares numbers by value. Without it,
  // json(3u) and json(3.0) would pass for each other.
  EXPECT_EQ(result.type(), c.expected.type()) << c.name << ": " << result.dump();
  EXPECT_EQ(result, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeAggregateTest,
    ::testing::Values(
        AggregateCase{"count_all_counts_non_objects", "COUNT(*)", R"([{"a":1}, 5, null])", json(3u)},
        AggregateCase{"count_field_skips_null_and_absent", "COUNT(email)",
                      R"([{"email":"x"}, {"email":null}, {}, {"EMAIL":[1]}])", json(2u)},
        AggregateCase{"sum_without_numbers_is_zero", "SUM(a)", R"([{"a":"x"}, {}])", json(0u)},
        AggregateCase{"avg_without_numbers_is_null", "AVG(a)", R"([{"a":"x"}])", json(nullptr)},
        AggregateCase{"min_without_values_is_null", "MIN(a)", R"([{"b":1}])", json(nullptr)},
        AggregateCase{"avg_is_float", "AVG(a)", R"([{"a":2}, {"a":4}])", json(3.0)},
        AggregateCase{"sum_whole_is_integer", "SUM(a)", R"([{"a":2}, {"a":4}])", json(6u)},
        AggregateCase{"sum_halves_whole", "SUM(a)", R"([{"a":1.5}, {"a":1.5}])", json(3u)},
        AggregateCase{"sum_fraction", "SUM(a)", R"([{"a":0.1}, {"a":0.2}])", json(0.30000000000000004)},
        AggregateCase{"sum_negative", "SUM(a)", R"([{"a":-2}, {"a":-4}])", json(int64_t{-6})},
        AggregateCase{"max_fraction", "MAX(a)", R"([{"a":1}, {"a":2.5}])", json(2.5)},
        AggregateCase{"min_whole_float", "MIN(a)", R"([{"a":2.0}, {"a":3}])", json(2u)},
        AggregateCase{"max_texts_by_bytes", "MAX(a)", R"([{"a":"apple"}, {"a":"Banana"}, {"a":"cherry"}])",
                      json("cherry")},
        AggregateCase{"min_texts_by_bytes", "MIN(a)", R"([{"a":"apple"}, {"a":"Banana"}])", json("Banana")},
        AggregateCase{"numbers_win_over_texts", "MAX(a)", R"([{"a":"zebra"}, {"a":3}])", json(3u)},
        AggregateCase{"booleans_give_null", "MIN(a)", R"([{"a":true}, {"a":false}])", json(nullptr)},
        AggregateCase{"case_tolerant_field", "SUM(price)", R"([{"Price":1}, {"price":2}, {"PRICE":4}])", json(7u)},
        // Out of the signed 64-bit range: the value stays a float.
        AggregateCase{"max_beyond_int64_stays_float", "MAX(a)", R"([{"a":1e19}])", json(1e19)},
        AggregateCase{"sum_beyond_int64_stays_float", "SUM(a)",
                      R"([{"a":9223372036854775807}, {"a":9223372036854775807}])", json(18446744073709551616.0)},
        AggregateCase{"min_at_int64_floor_is_integer", "MIN(a)", R"([{"a":-9223372036854775808}])",
                      json(int64_t{-9223372036854775807 - 1})},
        // Non-finite results are null.
        AggregateCase{"sum_overflow_is_null", "SUM(a)", R"([{"a":1e308}, {"a":1e308}])", json(nullptr)},
        AggregateCase{"avg_overflow_is_null", "AVG(a)", R"([{"a":1e308}, {"a":1e308}])", json(nullptr)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AggregateRowsTest, AllAggregatesInOneRowUnderTheirWrittenColumn) {
  const auto rows = rows_of(R"([{"a":1}, {"a":3}])");
  // "name" and "*" are not aggregates and add no key. Every other column keys the one row as
  // written: "count(*)" is 2, "SUM(a)" is 1 + 3 = 4 and "max(a)" is 3.
  const auto result = aggregate_rows({"name", "count(*)", "SUM(a)", "max(a)"}, rows);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], json::parse(R"x({"count(*)":2, "SUM(a)":4, "max(a)":3})x"));
  // Without any aggregate column the result is empty, not a row of nothing.
  EXPECT_TRUE(aggregate_rows({"name", "*"}, rows).empty());
}

TEST(NumberToJsonTest, NeverConvertsOutOfRange) {
  // 9223372036854775808.0 is 2^63, one past the int64 maximum, so it stays a float. -2^63 is
  // exactly the int64 minimum and becomes an integer. -0.0 comes back as unsigned 0.
  EXPECT_TRUE(number_to_json(9223372036854775808.0).is_number_float());
  EXPECT_TRUE(number_to_json(-9223372036854775808.0).is_number_integer());
  EXPECT_TRUE(number_to_json(-1e300).is_number_float());
  EXPECT_TRUE(number_to_json(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(number_to_json(std::numeric_limits<double>::quiet_NaN()).is_null());
  EXPECT_TRUE(number_to_json(-0.0).is_number_unsigned());
}

}  // namespace
}  // namespace norvane::query
