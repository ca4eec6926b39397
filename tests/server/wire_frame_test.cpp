// Frames and payloads of the wire protocol, byte for byte, and the reader's refusals.
#include <gtest/gtest.h>

#include <functional>

#include "memory_stream.h"
#include "server/wire_frame.h"
#include "server/wire_payloads.h"
#include "test_server.h"

namespace norvane::server {
namespace {

using testing::MemoryStream;
using testing::reply_frame;

// Builds raw bytes from ints, each truncated to a char, so values run from 0 to 255.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Little-endian 64-bit integer: le64(2) is 02 followed by seven zero bytes. Text fields use it as
// their length prefix.
std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST(WireFrameWriter, WritesHeaderPayloadAndFlushes) {
  struct Case {
    const char* name;
    MessageType type;
    std::string payload;
    std::string expected;
  };
  // The auth payload is le64(2) + "ab" + le64(0), which is 18 bytes; adding the version and type
  // bytes gives the length 0x14 = 20.
  const Case cases[] = {
      {"ping", MessageType::Ping, "", bytes({0, 0, 0, 2, 1, 0x30})},
      {"logout", MessageType::Logout, "", bytes({0, 0, 0, 2, 1, 0x03})},
      {"auth with two-letter user, empty password", MessageType::AuthRequest, encode_auth_request("ab", ""),
       bytes({0, 0, 0, 0x14, 1, 0x01}) + le64(2) + "ab" + le64(0)},
  };
  for (const Case& c : cases) {
    MemoryStream stream;
    ASSERT_TRUE(write_frame(stream, c.type, c.payload)) << c.name;
    EXPECT_EQ(stream.written, c.expected) << c.name;
    // Exactly one flush per frame.
    EXPECT_EQ(stream.flushes, 1) << c.name;
  }
}

TEST(WireFrameWriter, RefusesPayloadOverLimitBeforeWritingAnything) {
  // A payload of exactly kMaxFrameSize is accepted; its length field 01 00 00 02 shows
  // kMaxFrameSize is 16,777,216.
  const std::string largest(kMaxFrameSize, 'x');
  MemoryStream stream;
  ASSERT_TRUE(write_frame(stream, MessageType::Query, largest));
  EXPECT_EQ(stream.written.substr(0, 4), bytes({0x01, 0x00, 0x00, 0x02}));  // 16,777,218
  EXPECT_EQ(stream.written.size(), kFrameHeaderSize + largest.size());

  MemoryStream refused;
  // One byte over the limit is refused before any write or flush reaches the stream.
  auto result = write_frame(refused, MessageType::Query, largest + "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Message too large");
  EXPECT_EQ(refused.writes, 0);
  EXPECT_EQ(refused.flushes, 0);
}

TEST(WirePayloads, QueryRequestLayout) {
  const std::string without_database = encode_query_request("tk", "SELECT", std::nullopt);
  // Layout: token text, query text, a database tag of 0 (absent) and a trailing le64(0). That is
  // 8+2 + 8+6 + 1 + 8 = 33 bytes, i.e. three le64 values plus 2 + 6 + 1.
  EXPECT_EQ(without_database, le64(2) + "tk" + le64(6) + "SELECT" + bytes({0}) + le64(0));
  EXPECT_EQ(without_database.size(), 24u + 2 + 6 + 1);

  const std::string with_database = encode_query_request("tk", "q", std::string("db"));
  // With a database present the tag is 1, followed by the database text.
  EXPECT_EQ(with_database, le64(2) + "tk" + le64(1) + "q" + bytes({1}) + le64(2) + "db" + le64(0));
}

TEST(WireFrameReader, ChecksHeaderInOrderAndReadsNoFurther) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: accepted
    size_t payload_size;
    size_t consumed;
  };
  // The version is checked before the length, so a length of 0 with version 2 reports the version.
  // A failed check consumes only the 6 header bytes, and the trailing "zz" is never read. The
  // reader accepts a length field up to 16,777,216 and refuses 16,777,217. In "payload cut short",
  // a length of 5 needs 3 payload bytes, but only 2 follow.
  const Case cases[] = {
      {"length 0", bytes({0, 0, 0, 0, 1, 0x11}) + "zz", "Message length too small (must be >= 2)", 0, 6},
      {"length 1", bytes({0, 0, 0, 1, 1, 0x11}) + "zz", "Message length too small (must be >= 2)", 0, 6},
      {"length 2 is an empty payload", bytes({0, 0, 0, 2, 1, 0x31}) + "zz", "", 0, 6},
      {"one over the limit", bytes({0x01, 0, 0, 0x01, 1, 0x11}) + "zz", "Message too large", 0, 6},
      {"version 2 before any length check", bytes({0, 0, 0, 0, 2, 0x11}),
       "Protocol version mismatch: expected 1, got 2", 0, 6},
      {"header cut short", bytes({0, 0, 0}), "unexpected end of file", 0, 0},
      {"payload cut short", bytes({0, 0, 0, 5, 1, 0x11}) + "ab", "unexpected end of file", 0, 6},
  };
  for (const Case& c : cases) {
    MemoryStream stream(c.input);
    auto frame = read_frame(stream);
    if (c.error.empty()) {
      ASSERT_TRUE(frame) << c.name << ": " << frame.error();
      EXPECT_EQ(frame->payload.size(), c.payload_size) << c.name;
    } else {
      ASSERT_FALSE(frame) << c.name;
      EXPECT_EQ(frame.error(), c.error) << c.name;
    }
    EXPECT_EQ(stream.consumed, c.consumed) << c.name;
  }
}

TEST(WireFrameReader, AcceptsTheLargestLengthField) {
  const std::string payload(kMaxFrameSize - 2, 'p');
  // kMaxFrameSize - 2 payload bytes plus 2 gives a length field of exactly 16,777,216.
  MemoryStream stream(reply_frame(0x11, payload));
  auto frame = read_frame(stream);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), 16'777'214u);
}

// An unknown type byte becomes Unrecognized rather than an error, and the frame and its payload
// are still read.
TEST(WireFrameReader, MapsTypeBytes) {
  EXPECT_EQ(message_type_from_byte(0x42), MessageType::Unrecognized);
  EXPECT_EQ(message_type_from_byte(0x20), MessageType::Reserved20);
  EXPECT_EQ(message_type_from_byte(0xF0), MessageType::Error);
  MemoryStream stream(reply_frame(0x42, "abc"));
  auto frame = read_frame(stream);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, MessageType::Unrecognized);
  EXPECT_EQ(frame->payload, "abc");
}

TEST(WirePayloads, DecodersRefuseMalformedPayloads) {
  // In good_result, byte 0 is the success flag and bytes 1–8 are rows_affected, so byte 9 is the
  // data tag. Cutting off the last byte leaves the fifth field, a u64, incomplete. Booleans accept
  // only 0 and 1, so both 2 and 7 are refused.
  const std::string good_result = testing::query_result_payload(true, 3, std::string("[]"), std::nullopt);
  struct Case {
    const char* name;
    std::function<bool()> decodes;
  };
  const Case cases[] = {
      {"query result with success byte 2",
       [&] { std::string p = good_result; p[0] = 2; return decode_query_result(p).has_value(); }},
      {"query result cut before its fifth field",
       [&] { return decode_query_result(good_result.substr(0, good_result.size() - 1)).has_value(); }},
      {"query result with a data tag of 2",
       [&] { std::string p = good_result; p[9] = 2; return decode_query_result(p).has_value(); }},
      {"query result with data that is not UTF-8",
       [] {
         // The bytes 0xFF 0xFE are not valid UTF-8, so the data field must be refused.
         return decode_query_result(testing::query_result_payload(true, 0, std::string("\xff\xfe"), std::nullopt))
             .has_value();
       }},
      {"error payload shorter than its code", [] { return decode_error_payload(bytes({1, 0, 0})).has_value(); }},
      {"auth response without its final flag",
       [] {
         std::string p = testing::auth_response_payload(true, std::string("t"), std::nullopt);
         // Dropping the last byte removes the final boolean written by auth_response_payload.
         return decode_auth_response(p.substr(0, p.size() - 1)).has_value();
       }},
      {"auth response with a final flag of 7",
       [] {
         std::string p = testing::auth_response_payload(true, std::string("t"), std::nullopt);
         p.back() = 7;
         return decode_auth_response(p).has_value();
       }},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
}

TEST(WirePayloads, DecodersReadFieldsAndIgnoreTrailingBytes) {
  // The trailing "extra" is ignored once every field has been read.
  auto result = decode_query_result(testing::query_result_payload(false, 7, std::nullopt, std::string("bad")) + "extra");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->rows_affected, 7u);
  EXPECT_FALSE(result->data);
  EXPECT_EQ(result->error, "bad");

  auto error = decode_error_payload(testing::error_payload(-3, "no"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -3);
  EXPECT_EQ(error->message, "no");

  auto auth = decode_auth_response(testing::auth_response_payload(false, std::nullopt, std::string("denied")));
  ASSERT_TRUE(auth);
  EXPECT_FALSE(auth->success);
  EXPECT_FALSE(auth->token);
  EXPECT_EQ(auth->message, "denied");
}

}  // namespace
}  // namespace norvane::server
