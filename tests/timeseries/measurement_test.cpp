/*
 * Checks how decimal text is parsed into doubles and how a stored point is built from a
 * Measurement. read_decimal_number accepts only plain decimal literals and the infinity and NaN
 * words. make_point turns numbers and number-like texts into fields, keeps other texts as tags,
 * and uses the caller's clock only when no timestamp is set.
 */
#include "timeseries/measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane::timeseries {
namespace {

// Overflow and underflow are not errors: "1e400" reads as infinity and "1e-400" as zero. Any
// surrounding space, hex prefix, digit separator or trailing text makes the whole input fail.
TEST(ReadDecimalNumber, AcceptsDecimalLiteralsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"5", 5.0},      {"5.", 5.0},        {".5", 0.5},          {"-5.25", -5.25},  {"+1e3", 1000.0},
      {"1E-2", 0.01},  {"inf", inf},       {"-Infinity", -inf},  {"1e400", inf},    {"-1e400", -inf},
      {"1e-400", 0.0}, {"", std::nullopt}, {".", std::nullopt},  {"1e", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1_000", std::nullopt},
      {"--1", std::nullopt}, {"e5", std::nullopt}, {"infx", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_decimal_number(text), expected) << "'" << text << "'";
  // NaN is checked on its own because NaN never equals itself, so the table comparison would fail
  // even on a correct result.
  const auto nan = read_decimal_number("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  const auto tiny = read_decimal_number("4.9e-324");  // the smallest subnormal survives
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, std::numeric_limits<double>::denorm_min());
}

TEST(MakePoint, TextsThatReadAsNumbersBecomeFields) {
  Measurement m;
  m.numbers = {{"cpu", 0.5}};
  m.texts = {{"v", "42"}, {"host", "a, ts=5"}, {"quoted", "\"x\""}};
  auto point = make_point(std::move(m), 7);
  ASSERT_TRUE(point.has_value()) << point.error();
  EXPECT_EQ(point->timestamp, 7);  // no timestamp given: the caller's clock
  EXPECT_EQ(point->fields, (std::map<std::string, double>{{"cpu", 0.5}, {"v", 42.0}}));
  // A text holding a comma and "ts=" stays one tag and sets no timestamp.
  EXPECT_EQ(point->tags, (std::map<std::string, std::string>{{"host", "a, ts=5"}, {"quoted", "\"x\""}}));
}

TEST(MakePoint, KeepsGivenTimestampAndEmptyNames) {
  Measurement m;
  m.timestamp_ns = -3;
  // Duplicate names keep the later value, so x ends as 2.0, and an empty name is an ordinary field
  // name.
  m.numbers = {{"", 5.0}, {"x", 1.0}, {"x", 2.0}};
  auto point = make_point(std::move(m), 99);
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->timestamp, -3);
  EXPECT_EQ(point->fields, (std::map<std::string, double>{{"", 5.0}, {"x", 2.0}}));
}

TEST(MakePoint, NeedsANumericField) {
  const std::string message = "At least one numeric field is required for a measurement.";
  Measurement only_tags;
  only_tags.texts = {{"host", "a"}};
  EXPECT_EQ(make_point(only_tags, 0), std::unexpected(message));
  Measurement only_time;
  only_time.timestamp_ns = 5;
  EXPECT_EQ(make_point(only_time, 0), std::unexpected(message));
}

}  // namespace
}  // namespace norvane::timeseries
