/*
 * Tests the text forms used for stream files. One form is a compact JSON line per message, with
 * members in record order and the payload embedded as JSON. The other is a pretty-printed
 * definitions map. Decoding accepts an object with members in any order and extra members skipped,
 * or an array form. It refuses wrong types, out-of-range numbers, repeated members and trailing
 * text. Each format must read back what it writes.
 */
#include "streaming/stream_files.h"

#include <gtest/gtest.h>

namespace norvane::streaming {
namespace {

TEST(MessageLine, IsCompactWithMembersInRecordOrder) {
  std::string line;
  // Fields in order: offset, timestamp in milliseconds, optional key, payload text.
  append_message_line(line, {3, 1700000000123, std::nullopt, R"({"a":"x","b":[1,2.5]})"});
  // A missing key is written as null, and the payload is copied in as JSON rather than as a quoted
  // string.
  EXPECT_EQ(line, "{\"offset\":3,\"timestamp_ms\":1700000000123,\"key\":null,\"payload\":{\"a\":\"x\",\"b\":[1,2.5]}}\n");
  line.clear();
  append_message_line(line, {0, -1, std::string("k"), "30.0"});
  EXPECT_EQ(line, "{\"offset\":0,\"timestamp_ms\":-1,\"key\":\"k\",\"payload\":30.0}\n");
}

TEST(MessageLine, ReadsBackWhatItWrites) {
  const StreamMessage message{7, 42, std::nullopt, R"([null,{"z":true}])"};
  std::string line;
  append_message_line(line, message);
  // Drops the newline the writer adds, since decoding takes a line without it.
  line.pop_back();
  auto read = decode_message_line(line);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->offset, 7u);
  EXPECT_EQ(read->timestamp_ms, 42);
  EXPECT_FALSE(read->key.has_value());
  EXPECT_EQ(read->payload, message.payload);
  // A line written by hand reads back with the payload as the writer would write it.
  auto spaced = decode_message_line(R"({"offset":1,"timestamp_ms":2,"payload": { "b" : 1 , "a" : [ 1.0, "\u0041" ] } })");
  ASSERT_TRUE(spaced.has_value());
  // Whitespace is dropped, members are ordered by name, escapes are resolved, and 1.0 keeps its
  // written form.
  EXPECT_EQ(spaced->payload, R"({"a":[1.0,"A"],"b":1})");
}

TEST(MessageLine, AcceptedAndRefusedForms) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"offset":1,"timestamp_ms":2,"payload":null})", true},          // key may be absent
      {R"( {"payload":{},"extra":[1],"timestamp_ms":-2,"offset":1} )", true},  // any order, extras skipped
      {R"([1, 2, "key", {"a": 1}])", true},                              // array form
      {R"({"offset":1,"timestamp_ms":2})", false},                       // payload missing
      {R"({"offset":-1,"timestamp_ms":2,"payload":1})", false},
      {R"({"offset":1.0,"timestamp_ms":2,"payload":1})", false},
      {R"({"offset":1,"timestamp_ms":9223372036854775808,"payload":1})", false},
      {R"({"offset":1,"timestamp_ms":2,"key":5,"payload":1})", false},
      {R"({"offset":1,"offset":2,"timestamp_ms":2,"payload":1})", false},  // repeated member
      {R"({"offset":1,"timestamp_ms":2,"payload":1} x)", false},
      {R"([1, 2, null])", false},
      {R"(42)", false},
      {"", false},
  };
  for (const auto& [line, valid] : cases) EXPECT_EQ(decode_message_line(line).has_value(), valid) << line;
}

TEST(DefinitionsText, PrettyWithMembersInRecordOrder) {
  StreamDefMap defs;
  // An empty map encodes as "{}".
  EXPECT_EQ(encode_definitions(defs), "{}");
  defs.emplace("b", StreamDef{"b", 4, 0, 5});
  defs.emplace("a", StreamDef{"a", 1, 604800, -3});
  // "b" was added first, yet "a" comes first, with two-space indentation and the fields name,
  // partitions, retention_seconds and created_at.
  EXPECT_EQ(encode_definitions(defs),
            "{\n  \"a\": {\n    \"name\": \"a\",\n    \"partitions\": 1,\n    \"retention_seconds\": 604800,\n"
            "    \"created_at\": -3\n  },\n  \"b\": {\n    \"name\": \"b\",\n    \"partitions\": 4,\n"
            "    \"retention_seconds\": 0,\n    \"created_at\": 5\n  }\n}");
  EXPECT_EQ(decode_definitions(encode_definitions(defs)), defs);
}

TEST(DefinitionsText, RefusesFaultyDefinitions) {
  for (const char* text : {R"([])", R"({"a": {"name": "a", "partitions": 1, "retention_seconds": 0}})",
                           R"({"a": ["a", 1, 0]})", R"({"a": ["a", -1, 0, 0]})", R"({"a": ["a", 1, 0, 0]} [])"}) {
    EXPECT_FALSE(decode_definitions(text).has_value()) << text;
  }
  // The map key and the definition's name are kept apart ("k" holds name "n"), and the extra
  // member "other" is ignored.
  auto keyed = decode_definitions(R"({"k": ["n", 2, 3, 4], "x": {"created_at": 1, "name": "x", "partitions": 0, "retention_seconds": 0, "other": {}}})");
  ASSERT_TRUE(keyed.has_value()) << keyed.error();
  EXPECT_EQ(keyed->at("k"), (StreamDef{"n", 2, 3, 4}));
  EXPECT_EQ(keyed->at("x"), (StreamDef{"x", 0, 0, 1}));
}

}  // namespace
}  // namespace norvane::streaming
