#include "util/large_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using norvane::util::append_large;

// Growing past the size where the buffer moves into a new, advised block must keep every
// byte already written, from an empty buffer and from one that holds text.
TEST(LargeBuffer, GrowingKeepsTheText) {
  for (const std::string& start : {std::string(), std::string("head:")}) {
    std::string text = start;
    std::string expected = start;
    for (int i = 0; i < 40000; ++i) {
      const std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'a' + static_cast<char>(i % 26));
      append_large(text, piece);
      expected += piece;
    }
    ASSERT_GT(text.size(), size_t{4} << 20);
    EXPECT_EQ(text, expected);
  }
}

TEST(LargeBuffer, OnePieceLargerThanTwiceTheCapacity) {
  std::string text = "x";
  const std::string big(size_t{9} << 20, 'b');
  append_large(text, big);
  EXPECT_EQ(text.size(), big.size() + 1);
  EXPECT_EQ(text.substr(0, 2), "xb");
  EXPECT_EQ(text.back(), 'b');
}

}  // namespace
