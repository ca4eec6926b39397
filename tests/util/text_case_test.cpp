#include "util/text_case.h"

#include <gtest/gtest.h>

namespace norvane::util {
namespace {

// The two case-blind equalities agree on ASCII and part beyond it: the ASCII one folds
// only A-Z, the full one lower-cases every letter.
TEST(TextCase, AsciiAndFullCaseBlindEquality) {
  const struct {
    const char* a;
    const char* b;
    bool ascii;
    bool full;
  } cases[] = {
      {"DESC", "desc", true, true},
      {"Alice", "aLICE", true, true},
      {"", "", true, true},
      {"abc", "abcd", false, false},
      {"a_1", "A_1", true, true},
      {"@[`{", "@[`{", true, true},
      {"@", "`", false, false},  // neighbours of the letter ranges are no letters
      {"ΩMEGA", "ωmega", false, true},
      {"Ωmega", "Ωmega", true, true},
      {"ÉCOLE", "école", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.ascii) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.full) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace norvane::util
