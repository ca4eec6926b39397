#include "util/unicode_whitespace.h"

#include <gtest/gtest.h>

namespace norvane::util {
namespace {

TEST(UnicodeWhitespace, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u00e9 ", "\u00e9"},
      {"", ""},
      {" \u3000 ", ""},
      // bytes that are not UTF-8 are kept, never taken for white space or overrun
      {"\xe3\x80 x \xe3\x80", "\xe3\x80 x \xe3\x80"},
      {"\xa0 \x80", "\xa0 \x80"},
      {"\xc2", "\xc2"},
      {"\xed\xa0\x80", "\xed\xa0\x80"},  // an encoded surrogate
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(trim_unicode_whitespace(input), expected) << input;
  EXPECT_EQ(trim_unicode_whitespace_start("\u3000a "), "a ");
  EXPECT_EQ(trim_unicode_whitespace_end(" a\u3000"), " a");
}

}  // namespace
}  // namespace norvane::util
