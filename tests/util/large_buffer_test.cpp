#include "util/large_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using norvane::util::append_large;
using norvane::util::ChunkedText;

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

// Pieces that straddle block edges come out whole and in order, also after the blocks
// are cleared for reuse or given back beyond a bound.
TEST(LargeBuffer, ChunkedTextCopiesOutWhatWentIn) {
  ChunkedText text;
  for (int round = 0; round < 3; ++round) {
    std::string expected;
    const size_t pieces = round == 1 ? 3 : 70000;
    for (size_t i = 0; i < pieces; ++i) {
      const std::string piece = std::to_string(i) + std::string(i % 257, static_cast<char>('a' + (i + round) % 26));
      text.append(piece);
      expected += piece;
    }
    const std::string big(ChunkedText::kBlock + 5, 'z');  // longer than a block
    text.append(big);
    expected += big;
    EXPECT_EQ(text.size(), expected.size());
    std::string out = "head";
    text.copy_to(out);
    EXPECT_EQ(out, "head" + expected) << "round " << round;
    text.clear();
    if (round == 1) text.release_beyond(ChunkedText::kBlock);
    EXPECT_EQ(text.size(), 0u);
  }
  text.append("after");
  text.release_beyond(0);
  EXPECT_EQ(text.size(), 0u);
  std::string out;
  text.copy_to(out);
  EXPECT_EQ(out, "");
}

}  // namespace
