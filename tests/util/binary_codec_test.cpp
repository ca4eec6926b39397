/*
 * Checks BinaryWriter and BinaryReader on exact byte layouts, round trips and the error text each
 * failed read returns. Also checks that reservable never suggests more entries than the remaining
 * input could hold.
 */
#include "util/binary_codec.h"

#include <gtest/gtest.h>

namespace norvane::util {
namespace {

TEST(BinaryCodec, OptionalTextAndEmptyContainers) {
  std::string out;
  BinaryWriter w(out);
  w.optional_text(std::string("ab"));
  // An optional text is one presence byte, an eight-byte length and the text bytes: 1 + 8 + 2 = 11
  // bytes for "ab".
  EXPECT_EQ(out, std::string("\x01\x02\0\0\0\0\0\0\0ab", 11));
  out.clear();
  w.optional_text(std::nullopt);
  w.text("");
  // An absent optional is one zero byte, and an empty text is an eight-byte zero length: nine zero
  // bytes together.
  EXPECT_EQ(out, std::string(9, '\0'));
}

TEST(BinaryCodec, RoundTripLeavesTrailingBytesUnread) {
  std::string out;
  BinaryWriter w(out);
  w.u32(0xdeadbeef);
  w.i64(-5);
  w.boolean(true);
  w.text("héllo");
  w.u8(99);
  BinaryReader r(out);
  EXPECT_EQ(r.u32().value(), 0xdeadbeefu);
  EXPECT_EQ(r.i64().value(), -5);
  EXPECT_TRUE(r.boolean().value());
  EXPECT_EQ(r.text().value(), "héllo");
  // Reading stops where the caller stops, so the final u8 is left unread and counted as remaining.
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(BinaryCodec, FailureTexts) {
  struct Case {
    std::string input;
    std::function<std::string(BinaryReader&)> read;
    std::string error;
  };
  // A length running past the input and a count larger than the entries present both fail only on
  // the read that runs out, with the bare io error text.
  const Case cases[] = {
      {std::string("\x01\x02", 2), [](BinaryReader& r) { return r.u32().error(); }, "io error: unexpected end of file"},
      {std::string("\x0a\0\0\0\0\0\0\0abcd", 12), [](BinaryReader& r) { return r.text().error(); }, "io error: "},
      {std::string("\x02", 1), [](BinaryReader& r) { return r.boolean().error(); },
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {std::string("\x05", 1), [](BinaryReader& r) { return r.optional_text().error(); },
       "tag for enum is not valid, found 5"},
      {std::string("\x06\0\0\0", 4), [](BinaryReader& r) { return r.variant(6, "variant index 0 <= i < 6").error(); },
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {std::string("\x02\0\0\0\0\0\0\0\xff\xfe", 10), [](BinaryReader& r) { return r.text().error(); },
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      // A count is only a claim: the entry the input lacks fails with its own text.
      {std::string("\x09\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0ab", 18),
       [](BinaryReader& r) { return r.count().value() == 9 ? r.text().error() : "count misread"; }, "io error: "},
  };
  for (const auto& c : cases) {
    BinaryReader r(c.input);
    EXPECT_EQ(c.read(r), c.error);
  }
}

TEST(BinaryCodec, ReservableNeverExceedsWhatTheInputCouldHold) {
  const std::string input(40, '\0');
  BinaryReader r(input);
  struct Case {
    uint64_t count;
    size_t min_entry_bytes;
    size_t reservable;
  };
  // With 40 input bytes and at least 8 bytes per entry, 40 / 8 = 5 entries at most can be
  // reserved, however large the count. A zero minimum caps at 40, and a minimum of 41 allows none.
  const Case cases[] = {
      {3, 8, 3}, {5, 8, 5}, {6, 8, 5}, {UINT64_MAX, 8, 5}, {UINT64_MAX, 0, 40}, {UINT64_MAX, 41, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(r.reservable(c.count, c.min_entry_bytes), c.reservable) << c.count;
}

}  // namespace
}  // namespace norvane::util
