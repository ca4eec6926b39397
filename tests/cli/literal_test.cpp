/*
 * Tests the literal readers that sit on top of the lexer. parse_json_object and parse_json_value
 * turn brace, bracket and scalar tokens into JSON values. parse_table_schema and parse_column_type
 * turn a schema object of quoted type strings into column definitions. Each helper lexes the text,
 * starts at token 0 and reports the token index where reading stopped, so a test can check both
 * the value and how far the reader advanced. Failures come back as errors whose message is
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/lexer.h"
#include "cli/literal_schema.h"
#include "cli/literal_value.h"
#include "util/json_writer.h"

namespace norvane::cli {
namespace {

using storage::DbErrorKind;

// Holds either the value rendered by util::to_json_text or the error message, plus the token index
// the reader had reached; stopped_at is kept on failure too.
struct ReadResult {
  std::string json;   // the value's JSON text, or the error message
  bool ok = false;
  size_t stopped_at = 0;
};

// Besides reading, checks that every object failure carries the Corrupted error kind.
ReadResult read_object(std::string_view text) {
  const auto tokens = Lexer(text).tokenize();
  size_t pos = 0;
  auto value = parse_json_object(tokens, pos);
  if (!value) {
    EXPECT_EQ(value.error().kind(), DbErrorKind::Corrupted);
    return {value.error().message(), false, pos};
  }
  return {util::to_json_text(*value), true, pos};
}

// Same as read_object but for any value, and without checking the error kind.
ReadResult read_value(std::string_view text) {
  const auto tokens = Lexer(text).tokenize();
  size_t pos = 0;
  auto value = parse_json_value(tokens, pos);
  if (!value) return {value.error().message(), false, pos};
  return {util::to_json_text(*value), true, pos};
}

TEST(JsonLiteralTest, ReadsObjects) {
  // Separators are loose: colons and commas may be left out, repeated or trailing, and a repeated
  // key keeps its last value. The expected texts list keys in sorted order and write every number
  // as a double, so 30 reads back as 30.0. Input that ends inside an unclosed array or object is
  // accepted with what was read.
  const std::pair<const char*, const char*> cases[] = {
      {"{name: 'Ann', age: 30}", R"({"age":30.0,"name":"Ann"})"},
      {"{name 'Ann' age 30}", R"({"age":30.0,"name":"Ann"})"},
      {"{name: 'Ann',}", R"({"name":"Ann"})"},
      {"{,name: 'Ann',,}", R"({"name":"Ann"})"},
      {"{a: 1, a: 2}", R"({"a":2.0})"},
      {"{}", "{}"},
      {"{a: [1, 'x', NULL, TRUE], b: {c: FALSE}}", R"({"a":[1.0,"x",null,true],"b":{"c":false}})"},
      {"{a: [1, 2", R"({"a":[1.0,2.0]})"},
      {"{a: [,1,,2,]}", R"({"a":[1.0,2.0]})"},
      {"{n: 0.5, m: 7.}", R"({"m":7.0,"n":0.5})"},
      // A minus sign negates the number after it.
      {"{t: -5, u: - 2.5, v: [-1]}", R"({"t":-5.0,"u":-2.5,"v":[-1.0]})"},
      // Keywords and quoted strings are keys too, spelled as written.
      {"{'name': 'Ann', \"full name\": 'A B'}", R"({"full name":"A B","name":"Ann"})"},
      {"{from: 'x', limit: 2, Table: TRUE}", R"({"Table":true,"from":"x","limit":2.0})"},
      {"{'': 1}", R"({"":1.0})"},
  };
  for (const auto& [text, json] : cases) {
    SCOPED_TRACE(text);
    const auto result = read_object(text);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.json, json);
  }
}

TEST(JsonLiteralTest, RefusesWhatItCannotRead) {
  // A bare word such as b is not a value. An unterminated string or 1.2.3 arrives as an Error
  // token, so the key has no value. Four hundred nines lex as infinity, which the reader refuses
  // as out of range.
  const std::pair<std::string, const char*> cases[] = {
      {"{a: }", "Expected value for key 'a'"},
      {"{a}", "Expected value for key 'a'"},
      {"{a: b}", "Expected value for key 'a'"},
      {"{a: -}", "Expected number after '-'"},
      {"{a: -'x'}", "Expected number after '-'"},
      {"{a: 'x' 5: 6}", "Expected key in object"},
      {"{a: 1 = 2}", "Expected key in object"},
      {"{a: [1, }]}", "Expected value in array"},
      {"{a: [1 b]}", "Expected value in array"},
      {"{a: 'unterminated}", "Expected value for key 'a'"},
      {"{a: 1.2.3}", "Expected value for key 'a'"},
      {"{a: " + std::string(400, '9') + "}", "Number out of range"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto result = read_object(text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.json, message);
  }
}

TEST(JsonLiteralTest, NestingDepthIsCapped) {
  // Builds an unclosed chain alternating "{a:" and "[", one per level, so nested(3) is "{a:[{a:".
  // Unclosed input is accepted, so only the depth decides the result.
  const auto nested = [](size_t levels) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += i % 2 ? "[" : "{a:";
    return text;
  };
  // Exactly kMaxLiteralDepth levels pass, and one more is refused with a message naming the cap.
  EXPECT_TRUE(read_object(nested(kMaxLiteralDepth)).ok);
  const auto too_deep = read_object(nested(kMaxLiteralDepth + 1));
  EXPECT_FALSE(too_deep.ok);
  EXPECT_EQ(too_deep.json, "Literal nested too deeply (at most 64 levels)");
  // Far deeper than any stack would take: refused at the cap, not by recursion.
  EXPECT_FALSE(read_value(std::string(100'000, '[')).ok);
}

TEST(JsonLiteralTest, ValuesAndWhereTheReaderStops) {
  struct Case {
    const char* text;
    bool ok;
    const char* json;
    size_t stopped_at;
  };
  // stopped_at is the index of the first unread token. "-0" is two tokens, Minus and Number, so it
  // stops at 2; "{a: 1}" is five tokens and "[1]" is three. Both failures leave the position at 0,
  // and "-0" keeps its sign as -0.0.
  const Case cases[] = {
      {"NULL x", true, "null", 1},
      {"true", true, "true", 1},
      {"'txt' AND", true, "\"txt\"", 1},
      {"-0", true, "-0.0", 2},
      {"{a: 1} WHERE", true, R"({"a":1.0})", 5},
      {"[1] x", true, "[1.0]", 3},
      {"Alice", false, "Expected value", 0},
      {"", false, "Expected value", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = read_value(c.text);
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.json, c.json);
    EXPECT_EQ(result.stopped_at, c.stopped_at);
  }
}

// Reads a schema object starting at token 0; parse_table_schema returns the columns directly, with
// no error channel.
std::vector<ColumnDef> read_schema(std::string_view text) {
  const auto tokens = Lexer(text).tokenize();
  size_t pos = 0;
  return parse_table_schema(tokens, pos);
}

using C = ColumnConstraint;

TEST(TableSchemaTest, ReadsColumns) {
  struct Case {
    const char* text;
    std::vector<ColumnDef> columns;
  };
  // The last type word in a string wins, so 'INT AUTO INCREMENT' is auto-increment but 'AUTO
  // INCREMENT INT' is a plain integer. Sizes that cannot be read fall back to VARCHAR 255 or
  // DECIMAL 10,2, including 'DECIMAL(8, 2)' with its inner space. A string with no type word, such
  // as 'text' or 'PRIMARY KEY', is VARCHAR 255. Constraints are kept in order, duplicates too. A
  // column whose value is not a quoted string, like id: INT, is dropped.
  const Case cases[] = {
      {"{id: 'INT AUTO INCREMENT', email: 'VARCHAR(120) UNIQUE REQUIRED'}",
       {{"id", ColumnType::auto_increment(), {}}, {"email", ColumnType::varchar(120), {C::Unique, C::Required}}}},
      {"{id: 'AUTO INCREMENT INT'}", {{"id", ColumnType::integer(), {}}}},
      {"{price: 'DECIMAL(8,2)', rate: 'decimal(300,2)', tax: 'DECIMAL'}",
       {{"price", ColumnType::decimal(8, 2), {}},
        {"rate", ColumnType::decimal(10, 2), {}},
        {"tax", ColumnType::decimal(10, 2), {}}}},
      {"{code: 'VARCHAR(abc)', tag: 'varchar', v: 'VARCHAR2(16)'}",
       {{"code", ColumnType::varchar(255), {}},
        {"tag", ColumnType::varchar(255), {}},
        {"v", ColumnType::varchar(16), {}}}},
      {"{title: 'text', key: 'PRIMARY KEY'}",
       {{"title", ColumnType::varchar(255), {}}, {"key", ColumnType::varchar(255), {C::PrimaryKey}}}},
      {"{flag: 'bool', doc: 'JSON', at: 'DateTime'}",
       {{"flag", ColumnType::boolean(), {}}, {"doc", ColumnType::json(), {}}, {"at", ColumnType::date_time(), {}}}},
      {"{a: 'UNIQUE UNIQUE'}", {{"a", ColumnType::varchar(255), {C::Unique, C::Unique}}}},
      {"{id: INT, name: 'VARCHAR'}", {{"name", ColumnType::varchar(255), {}}}},
      {"{p: 'DECIMAL(8, 2)'}", {{"p", ColumnType::decimal(10, 2), {}}}},
      {"{a 'INT' b 'BOOL'", {{"a", ColumnType::integer(), {}}, {"b", ColumnType::boolean(), {}}}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_schema(c.text), c.columns);
  }
}

TEST(TableSchemaTest, ColumnTypeWords) {
  // parse_column_type reads one word, whatever its case. A VARCHAR size may use the full 64-bit
  // unsigned range; one past it falls back to 255. DECIMAL precision goes up to 255, and both
  // numbers are needed. A leading + is allowed and - is not. TEXT, INCREMENT alone and the empty
  // string are no type, while the schema reader turns such strings into VARCHAR 255.
  const std::pair<const char*, std::optional<ColumnType>> cases[] = {
      {"varchar(0)", ColumnType::varchar(0)},
      {"VARCHAR(+12)", ColumnType::varchar(12)},
      {"VARCHAR(-1)", ColumnType::varchar(255)},
      {"VARCHAR)5(", ColumnType::varchar(255)},
      {"VARCHAR()", ColumnType::varchar(255)},
      {"VARCHAR(18446744073709551615)", ColumnType::varchar(18446744073709551615ull)},
      {"VARCHAR(18446744073709551616)", ColumnType::varchar(255)},
      {"DECIMAL(255,0)", ColumnType::decimal(255, 0)},
      {"DECIMAL(256,0)", ColumnType::decimal(10, 2)},
      {"DECIMAL(5)", ColumnType::decimal(10, 2)},
      {"DECIMAL(1,2,3)", ColumnType::decimal(10, 2)},
      {"DECIMAL(,2)", ColumnType::decimal(10, 2)},
      {"DECIMAL(-1,2)", ColumnType::decimal(10, 2)},
      {"DECIMAL(+7,+3)", ColumnType::decimal(7, 3)},
      {"integer", ColumnType::integer()},
      {"Boolean", ColumnType::boolean()},
      {"auto", ColumnType::auto_increment()},
      {"AUTO INCREMENT", ColumnType::auto_increment()},
      {"INCREMENT", std::nullopt},
      {"TEXT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [word, type] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse_column_type(word), type);
  }
}

}  // namespace
}  // namespace norvane::cli
