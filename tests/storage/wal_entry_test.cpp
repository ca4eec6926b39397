/*
 * Checks the byte layout of a WalEntry. The fields are written in declaration order as
 * little-endian integers, texts get a length prefix, and each optional gets a presence tag. A
 * 4-byte checksum comes last. The checksum covers the field contents without lengths or tags, so
 * an absent optional and an empty one hash the same. Decode reads one entry from the front of its
 * input and rejects malformed bytes with the decoder's exact message.
 */
#include "storage/wal/wal_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "util/crc32.h"

namespace norvane::storage {
namespace {

// Returns the `width` lowest bytes of v, least significant first: le(3, 8) is byte 3 followed by
// seven zero bytes.
std::string le(uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

uint32_t crc_of(const std::string& s) {
  return util::crc32({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// An Update entry with both optionals present, used by several tests.
WalEntry update_entry() {
  return WalEntry::make(7, WalOp::Update, 0, "users", "users_1", std::string(R"({"a":2})"),
                        std::string(R"({"a":1})"));
}

TEST(WalEntryEncoding, BytesAreTheFieldsInDeclarationOrder) {
  const WalEntry e = WalEntry::make(3, WalOp::Delete, 9, "t", "k", std::nullopt, std::string("ov"));
  // The layout is lsn (8 bytes), op (4 bytes, Delete as 2), txn_id (8 bytes), table and key each
  // with an 8-byte length, and a value absent as tag 0. Then come old_value present as tag 1 with
  // an 8-byte length, and the checksum (4 bytes).
  const std::string expected = le(3, 8) + le(2, 4) + le(9, 8) + le(1, 8) + "t" + le(1, 8) + "k" + std::string(1, '\0') +
                               std::string(1, '\1') + le(2, 8) + "ov" + le(e.checksum, 4);
  EXPECT_EQ(e.encode(), expected);
  EXPECT_EQ(wal_encoded_size(e.view()), expected.size());
}

TEST(WalEntryEncoding, SizeIsFortyPlusTextsPlusOptionals) {
  struct Case {
    std::optional<std::string> value, old_value;
    size_t size;
  };
  // 40 is the fixed part: 8+4+8 for the integers, 8+8 for the two text lengths and 4 for the
  // checksum. An absent optional adds 1 byte and a present one adds 9 plus its length, so "abcd"
  // costs 13 and "xy" costs 11.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 40 + 2 + 3 + 1 + 1},
      {std::string(""), std::nullopt, 40 + 2 + 3 + 9 + 1},
      {std::string("abcd"), std::string("xy"), 40 + 2 + 3 + 13 + 11},
  };
  for (const Case& c : cases) {
    const WalEntry e = WalEntry::make(1, WalOp::Insert, 0, "tb", "key", c.value, c.old_value);
    EXPECT_EQ(wal_encoded_size(e.view()), c.size);
    EXPECT_EQ(e.encode().size(), c.size);
  }
}

TEST(WalEntryChecksum, CoversFieldsWithoutLengthsOrMarks) {
  const WalEntry e = update_entry();
  // In the checksum input the op is a single byte (Update as 1), not four, and the texts follow
  // one another with no lengths or tags between them.
  const std::string input = le(7, 8) + std::string(1, '\1') + le(0, 8) + "users" + "users_1" + R"({"a":2})" + R"({"a":1})";
  EXPECT_EQ(e.checksum, crc_of(input));
  EXPECT_TRUE(e.checksum_matches());
}

TEST(WalEntryChecksum, AbsentAndEmptyOptionalsAgree) {
  const auto absent = WalEntry::make(1, WalOp::Delete, 0, "t", "k", std::nullopt, std::nullopt);
  const auto empty = WalEntry::make(1, WalOp::Delete, 0, "t", "k", std::string(), std::string());
  EXPECT_EQ(absent.checksum, empty.checksum);
}

TEST(WalEntryChecksum, ChangesWithEveryField) {
  const WalEntry base = update_entry();
  // Six copies of the entry, each with one field changed. Every one must get a different checksum.
  std::vector<WalEntry> changed(6, base);
  changed[0].lsn = 8;
  changed[1].op = WalOp::Insert;
  changed[2].txn_id = 1;
  changed[3].table = "userz";
  changed[4].key = "users_2";
  changed[5].old_value = R"({"a":3})";
  for (const WalEntry& e : changed) EXPECT_NE(e.compute_checksum(), base.checksum);
}

TEST(WalEntryDecode, RoundTripsAndIgnoresTrailingBytes) {
  const WalEntry e = update_entry();
  // The "extra" bytes after the entry are ignored and do not make decode fail.
  auto decoded = WalEntry::decode(e.encode() + "extra");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, e);
}

TEST(WalEntryDecode, ValuesNeedNotBeUtf8) {
  // Engine rows (catalogue counters) are binary encodings: 0xC8 0x00 is not UTF-8.
  const std::string binary("\xc8\x00\x00\x00\x00\x00\x00\x00", 8);
  // Values are carried as raw bytes, while the table must be valid UTF-8 (see the test below).
  const WalEntry e = WalEntry::make(1, WalOp::Update, 0, "_sys_metadata", "auto_ids", binary, binary);
  auto decoded = WalEntry::decode(e.encode());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded->value, binary);
  EXPECT_EQ(*decoded->old_value, binary);
}

TEST(WalEntryDecode, RefusesMalformedInput) {
  const std::string good = update_entry().encode();
  std::string bad_op = good;
  // Byte 8 is the first byte of op. The value 6 is one past the last variant index the decoder
  // accepts.
  bad_op[8] = 6;
  std::string bad_table = good;
  // Offset 28 = lsn 8 + op 4 + txn 8 + table length 8, which is the first byte of "users".
  bad_table[8 + 4 + 8 + 8] = static_cast<char>(0xff);
  std::string long_text = good;
  // Bytes 20 to 27 hold the table's length. With 1000 there, reading runs past the end of the
  // input.
  long_text.replace(20, 8, le(1000, 8));
  std::string bad_tag = good;
  // The offset skips "users" (5 bytes), the key's length (8) and "users_1" (7).
  bad_tag[8 + 4 + 8 + 8 + 5 + 8 + 7] = 2;  // the value's presence tag
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "io error: unexpected end of file"},
      {"op index 6", bad_op, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"table not utf8", bad_table, "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"length past the end", long_text, "io error: "},
      {"optional tag 2", bad_tag, "tag for enum is not valid, found 2"},
      {"checksum cut off", good.substr(0, good.size() - 1), "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    auto decoded = WalEntry::decode(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

TEST(WalEntryView, CheckpointRecordIsEmpty) {
  // A checkpoint view has txn 0, empty table and key, and no values.
  const WalEntryView v = WalEntryView::checkpoint();
  EXPECT_EQ(v.op, WalOp::Checkpoint);
  EXPECT_EQ(v.txn_id, 0u);
  EXPECT_TRUE(v.table.empty());
  EXPECT_TRUE(v.key.empty());
  EXPECT_FALSE(v.value);
  EXPECT_FALSE(v.old_value);
}

}  // namespace
}  // namespace norvane::storage
