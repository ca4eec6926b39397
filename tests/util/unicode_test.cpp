/*
 * Exercises the UTF-8 helpers: full case mapping, which may change the length, decoding one code
 * point at a time, character properties, encoding, and trimming or splitting on Unicode white
 * space.
 */
#include "util/unicode.h"

#include <gtest/gtest.h>

namespace norvane::util {
namespace {

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_lower_full("HeLLo"), "hello");
  EXPECT_EQ(to_lower_full("ÉCOLE"), "école");
  EXPECT_EQ(to_lower_full("ΣΊΣΥΦΟΣ"), "σίσυφος");  // final sigma
  EXPECT_EQ(to_upper_full("straße"), "STRASSE");
  EXPECT_EQ(to_lower_full(""), "");
}

TEST(Unicode, CodePointsAndProperties) {
  const std::string text = "a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xFF";
  size_t pos = 0;
  std::u32string seen;
  while (pos < text.size()) seen.push_back(next_code_point(text, pos));
  EXPECT_EQ(seen, (std::u32string{U'a', U'é', 0x2028, 0x1F600, 0xFFFD}));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_TRUE(is_white_space(U' '));
  EXPECT_FALSE(is_white_space(U'x'));
  EXPECT_TRUE(is_alphanumeric(U'日'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  std::string out;
  append_utf8(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

TEST(Unicode, TrimAndSplitOnWhiteSpace) {
  EXPECT_EQ(trim_white_space("\u3000 a b\t\n"), "a b");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("é"), "é");
  // U+00A0 counts as white space here, so it splits a from bc, and runs of spaces give no empty
  // pieces.
  EXPECT_EQ(split_white_space(" a\u00A0bc  d "), (std::vector<std::string_view>{"a", "bc", "d"}));
  EXPECT_TRUE(split_white_space("").empty());
}

}  // namespace
}  // namespace norvane::util
