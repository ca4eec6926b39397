/*
 * Tests vector_literal_items_next, which reads one text piece as a float. Surrounding whitespace
 * is trimmed, and decimal notation with an optional sign, point and exponent is accepted, as are
 * infinity and NaN words in any case. Anything else yields an Invalid float message quoting the
 * trimmed piece.
 */
#include "vector/vector_literal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane::vector {
namespace {

TEST(VectorLiteralItem, ReadsDecimalNotationAndTheSpecialWords) {
  struct Case {
    std::string_view piece;
    float value;
  };
  // Values beyond float range become signed infinity and values too small become zero, not errors.
  // The signbit check keeps -0 apart from 0, since the two compare equal.
  const Case cases[] = {
      {" 2.5 ", 2.5f}, {"1e3", 1000.0f}, {"-2.5e-3", -2.5e-3f}, {"+4", 4.0f},   {"1.", 1.0f},
      {".5", 0.5f},    {"0.1", 0.1f},    {"1E+2", 100.0f},      {"-0", -0.0f}, {"\t7\n", 7.0f},
      {"1e50", INFINITY}, {"-1e50", -INFINITY}, {"1e-50", 0.0f}, {"1e-400", 0.0f}, {"1e400", INFINITY},
      {"inf", INFINITY}, {"-Infinity", -INFINITY}, {"INF", INFINITY},
  };
  for (const auto& c : cases) {
    const auto value = vector_literal_items_next(c.piece);
    ASSERT_TRUE(value.has_value()) << c.piece << ": " << value.error();
    EXPECT_EQ(*value, c.value) << c.piece;
    EXPECT_EQ(std::signbit(*value), std::signbit(c.value)) << c.piece;
  }
  // NaN never equals itself, so it is checked with isnan instead of the table.
  EXPECT_TRUE(std::isnan(*vector_literal_items_next("NaN")));
  EXPECT_TRUE(std::isnan(*vector_literal_items_next("-nan")));
}

TEST(VectorLiteralItem, RefusesAnythingElseWithTheTrimmedPiece) {
  struct Case {
    std::string_view piece;
    std::string_view message;
  };
  // Hex, nan with a payload, doubled signs, inner spaces and partial words are all refused, and
  // the message holds the piece without its outer whitespace.
  const Case cases[] = {
      {"", "Invalid float: ''"},         {"   ", "Invalid float: ''"},     {" x ", "Invalid float: 'x'"},
      {"1e", "Invalid float: '1e'"},     {".", "Invalid float: '.'"},     {"1.2.3", "Invalid float: '1.2.3'"},
      {"0x10", "Invalid float: '0x10'"}, {"nan(1)", "Invalid float: 'nan(1)'"}, {"++1", "Invalid float: '++1'"},
      {"1 2", "Invalid float: '1 2'"},   {"infinit", "Invalid float: 'infinit'"}, {"e5", "Invalid float: 'e5'"},
  };
  for (const auto& c : cases) {
    const auto value = vector_literal_items_next(c.piece);
    ASSERT_FALSE(value.has_value()) << c.piece;
    EXPECT_EQ(value.error(), c.message);
  }
}

}  // namespace
}  // namespace norvane::vector
