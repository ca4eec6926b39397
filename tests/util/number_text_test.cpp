/*
 * Checks the text-to-number parsers. Decimal doubles accept a sign, a missing integer or fraction
 * part, exponents and the words Infinity and NaN, but no spaces, hex, commas or doubled signs. The
 * integer parsers accept a leading plus and the exact limits of their range, and refuse one past
 * them.
 */
#include "util/number_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane::util {
namespace {

TEST(NumberText, DecimalDoubles) {
  const std::pair<const char*, double> good[] = {
      {"42", 42}, {"-2.5", -2.5}, {"+3", 3}, {".5", 0.5}, {"5.", 5}, {"1e3", 1000}, {"1E-2", 0.01}, {"1e400", INFINITY},
  };
  // 1e400 overflows a double, and the expected result is infinity rather than a refusal.
  for (const auto& [text, value] : good) EXPECT_EQ(parse_decimal_double(text), value) << text;
  EXPECT_TRUE(std::isinf(*parse_decimal_double("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_decimal_double("NaN")));
  for (const char* bad : {"", " 1", "1 ", "0x10", "abc", "1,5", "nan(1)", "+-1", "--1", "1e", "+"}) {
    EXPECT_FALSE(parse_decimal_double(bad).has_value()) << bad;
  }
}

TEST(NumberText, Integers) {
  EXPECT_EQ(parse_unsigned_decimal("+10"), 10u);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  // One past UINT64_MAX is refused rather than wrapped, and text after the digits makes the whole
  // input fail.
  for (const char* bad : {"", "-1", "18446744073709551616", "5 OFFSET 2", "abc"}) {
    EXPECT_FALSE(parse_unsigned_decimal(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_signed_decimal("+7"), 7);
  EXPECT_FALSE(parse_signed_decimal("9223372036854775808").has_value());
  EXPECT_FALSE(parse_signed_decimal("1.0").has_value());
}

}  // namespace
}  // namespace norvane::util
