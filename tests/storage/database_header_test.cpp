/*
 * Tests the byte layout of the database header: encode gives the header bytes alone, encode_page
 * gives a whole page, and decode accepts either. The cases cover the fixed layout of an
 * unprotected header, the salt and password check tag of a protected one, a full round trip, the
 * flush token at byte 128, and decode's errors on damaged or truncated input.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "storage/database/database_header.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

// Views the string's bytes as the span decode takes, without copying them.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Page count 101 and root page 100 differ, so reading one field at the other's offset fails the
// layout test.
DatabaseHeader sample_header() {
  DatabaseHeader h;
  h.page_count = 101;
  h.root_page = 100;
  h.created_at = 1'700'000'000;
  h.modified_at = 1'700'000'000;
  return h;
}

TEST(DatabaseHeaderTest, UnprotectedHeaderHasTheFixedLayout) {
  const std::string encoded = sample_header().encode();
  // 58 bytes: the fields through offset 55, then the salt tag byte at 56 and auto_create_tables at
  // 57.
  ASSERT_EQ(encoded.size(), 58u);
  EXPECT_EQ(encoded.substr(0, 4), "AVRN");
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  // Fields are read with memcpy in host byte order; the round trip below pins last_flush as
  // little-endian.
  std::memcpy(&u32, encoded.data() + 4, 4);
  EXPECT_EQ(u32, 1u);  // version
  std::memcpy(&u32, encoded.data() + 8, 4);
  EXPECT_EQ(u32, 4096u);
  std::memcpy(&u64, encoded.data() + 12, 8);
  EXPECT_EQ(u64, 101u);
  std::memcpy(&u32, encoded.data() + 20, 4);
  EXPECT_EQ(u32, 0u);  // shutdown mark
  std::memcpy(&u32, encoded.data() + 24, 4);
  EXPECT_EQ(u32, 100u);
  std::memcpy(&u32, encoded.data() + 52, 4);
  EXPECT_EQ(u32, 0u);                  // protection
  EXPECT_EQ(encoded[56], '\0');        // no salt
  EXPECT_EQ(encoded[57], '\x01');      // auto_create_tables
}

TEST(DatabaseHeaderTest, ProtectedHeaderCarriesSaltThenCheckTag) {
  DatabaseHeader h = sample_header();
  h.protection = Protection::Password;
  h.salt = PasswordSalt{};
  h.salt->fill(0xAB);
  h.password_check = PasswordCheckTag{};
  h.password_check->fill(0xCD);
  const std::string encoded = h.encode();
  // 106 = 56 + salt tag byte + 16 salt bytes (57 to 72) + auto_create_tables byte (73) + 32 check
  // tag bytes (74 to 105).
  ASSERT_EQ(encoded.size(), 106u);
  EXPECT_EQ(encoded[56], '\x01');
  EXPECT_EQ(static_cast<uint8_t>(encoded[57]), 0xAB);
  EXPECT_EQ(encoded[73], '\x01');  // auto_create_tables after the salt
  EXPECT_EQ(static_cast<uint8_t>(encoded[74]), 0xCD);

  // Decoding the whole page means the check tag is read from the bytes that follow the header.
  auto decoded = DatabaseHeader::decode(bytes_of(h.encode_page()));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->salt, h.salt);
  EXPECT_EQ(decoded->password_check, h.password_check);
}

TEST(DatabaseHeaderTest, ProtectedHeaderWithoutTagDecodesWithoutOne) {
  DatabaseHeader h = sample_header();
  h.protection = Protection::Password;
  h.salt = PasswordSalt{};
  const std::string encoded = h.encode();
  // 74 bytes: the header ends after auto_create_tables at 73, and both the header alone and its
  // zero-padded page decode with no check tag.
  ASSERT_EQ(encoded.size(), 74u);
  for (const std::string& input : {encoded, h.encode_page()}) {
    auto decoded = DatabaseHeader::decode(bytes_of(input));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->password_check);
  }
}

TEST(DatabaseHeaderTest, RoundTripKeepsEveryField) {
  DatabaseHeader h = sample_header();
  h.shutdown_mark = 1;
  h.last_flush = 0x0102030405060708;
  h.auto_create_tables = false;
  h.protection = Protection::Legacy;
  const std::string page = h.encode_page();
  auto decoded = DatabaseHeader::decode(bytes_of(page));
  ASSERT_TRUE(decoded);
  // Equal encodings show every encoded field survived; last_flush is also compared on its own.
  EXPECT_EQ(decoded->encode(), h.encode());
  EXPECT_EQ(decoded->last_flush, h.last_flush);
  // 0x0102030405060708 stored little-endian at offset 28 reads back lowest byte first.
  EXPECT_EQ(page.substr(28, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)) << "the flush count at 28";
}

// The flush token sits at byte 128, past the longest header and not right after any: a
// protected file reads the bytes after its header as the password check tag, and a reader
// that knows no token must read the header as before. A page without one reads token 0.
TEST(DatabaseHeaderTest, TheFlushTokenLiesPastEveryHeaderAndNeverReadsAsTheCheckTag) {
  DatabaseHeader without_tag = sample_header();
  without_tag.protection = Protection::Password;
  without_tag.salt = PasswordSalt{};
  DatabaseHeader with_tag = without_tag;
  with_tag.password_check = PasswordCheckTag{};
  with_tag.password_check->fill(0xCD);
  // Taken by value, so setting flush_token changes only this copy.
  for (DatabaseHeader h : {sample_header(), without_tag, with_tag}) {
    h.flush_token = 0x1122334455667788;
    const std::string page = h.encode_page();
    EXPECT_EQ(page.substr(128, 8), std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8));
    // The first nonzero byte after the header is at 128, the token's low byte 0x88, so everything
    // between is zero.
    EXPECT_EQ(page.find_first_not_of('\0', h.encode().size()), 128u) << "zeros between the header and the token";
    auto decoded = DatabaseHeader::decode(bytes_of(page));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->flush_token, h.flush_token);
    EXPECT_EQ(decoded->password_check, h.password_check);
    EXPECT_EQ(decoded->encode(), h.encode());
    // The header alone ends well before byte 128, so decode finds no token and reports 0.
    auto header_alone = DatabaseHeader::decode(bytes_of(h.encode()));
    ASSERT_TRUE(header_alone);
    EXPECT_EQ(header_alone->flush_token, 0u) << "a page that ends before the token has none";
  }
}

// One damage: bytes written over a valid page at offset, and the error kind decode must return.
struct BadHeaderCase {
  const char* name;
  size_t offset;
  std::string bytes;  // written at offset
  DbErrorKind expected;
};

TEST(DatabaseHeaderTest, DecodeRefusesDamagedHeaders) {
  // A wrong magic or page size is InvalidHeader; an out-of-range protection value, salt tag or
  // auto_create_tables byte is Serialization.
  const std::vector<BadHeaderCase> cases = {
      {"wrong magic", 0, "XXXX", DbErrorKind::InvalidHeader},
      {"page size 8192", 8, std::string("\x00\x20\x00\x00", 4), DbErrorKind::InvalidHeader},
      {"protection 3", 52, std::string("\x03\x00\x00\x00", 4), DbErrorKind::Serialization},
      {"salt tag 2", 56, "\x02", DbErrorKind::Serialization},
      {"auto_create byte 2", 57, "\x02", DbErrorKind::Serialization},
  };
  for (const auto& c : cases) {
    std::string page = sample_header().encode_page();
    page.replace(c.offset, c.bytes.size(), c.bytes);
    auto decoded = DatabaseHeader::decode(bytes_of(page));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().kind(), c.expected) << c.name;
  }
  // Version 7 in place of 1 still decodes.
  std::string page = sample_header().encode_page();
  page.replace(4, 4, std::string("\x07\x00\x00\x00", 4));
  EXPECT_TRUE(DatabaseHeader::decode(bytes_of(page))) << "the version is not checked";
}

TEST(DatabaseHeaderTest, TruncatedHeaderIsASerializationError) {
  const std::string encoded = sample_header().encode();
  // Each length is short of the 58-byte header; 57 drops only the auto_create_tables byte.
  for (size_t length : {0u, 4u, 30u, 57u}) {
    auto decoded = DatabaseHeader::decode(bytes_of(encoded.substr(0, length)));
    ASSERT_FALSE(decoded) << length;
    EXPECT_EQ(decoded.error().kind(), DbErrorKind::Serialization) << length;
  }
}

}  // namespace
}  // namespace norvane::storage
