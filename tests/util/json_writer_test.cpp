/*
 * Tests the writer's number formatting and JSON text, with the reader's strict options and
 * RecordReader. Floating values are written in their shortest form but always keep a fraction or
 * exponent, so 30.0 reads back as a float rather than an integer. Values with sorted keys are
 * written in key order, ordered values in insertion order.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json_reader.h"

namespace norvane::util {
namespace {

TEST(JsonNumberWriter, WritesFloatsInShortestFormWithFractionOrExponent) {
  // The table pins the switch points: 1e15 is written in full with ".0" but 1e16 as an exponent,
  // and 0.00001 stays decimal while 0.000001 becomes 1e-6.
  const std::pair<double, const char*> cases[] = {
      {30.0, "30.0"}, {2.5, "2.5"}, {1e20, "1e20"}, {1e-7, "1e-7"}, {0.1, "0.1"},
      {-0.5, "-0.5"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {1.5e300, "1.5e300"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {123.456, "123.456"}, {1.2345e-8, "1.2345e-8"}, {5e-324, "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_json_double(value), text) << value;
}

// NaN and infinity have no JSON form and are written as null.
TEST(JsonNumberWriter, NonFiniteIsNull) {
  EXPECT_EQ(format_json_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_json_double(std::numeric_limits<double>::infinity()), "null");
}

// A float gets its own shortest form, "0.1" rather than the longer expansion of the double it
// widens to; float_as_json_double yields a double that prints the same.
TEST(JsonNumberWriter, FloatsKeepTheirOwnShortestForm) {
  std::string out;
  append_json_float(out, 0.1f);
  EXPECT_EQ(out, "0.1");
  EXPECT_EQ(format_json_double(float_as_json_double(0.1f)), "0.1");
}

// Integral values print with no ".0", and 1e21 in full digits.
TEST(JsonNumberWriter, PlainDecimalNeverUsesAnExponent) {
  EXPECT_EQ(format_plain_decimal(5), "5");
  EXPECT_EQ(format_plain_decimal(2.5), "2.5");
  EXPECT_EQ(format_plain_decimal(1e21), "1000000000000000000000");
}

// No indent gives compact, key-sorted text; an indent of 2 puts each element on its own line,
// while an empty object stays "{}".
TEST(JsonWriter, SortedCompactAndPretty) {
  nlohmann::json v = {{"b", 1}, {"a", {1.0, "x\n\"", nullptr, true}}, {"c", nlohmann::json::object()}};
  EXPECT_EQ(to_json_text(v), R"({"a":[1.0,"x\n\"",null,true],"b":1,"c":{}})");
  EXPECT_EQ(to_json_text(v, 2),
            "{\n  \"a\": [\n    1.0,\n    \"x\\n\\\"\",\n    null,\n    true\n  ],\n  \"b\": 1,\n  \"c\": {}\n}");
}

TEST(JsonWriter, OrderedKeepsDeclarationOrderAndEscapesControlBytes) {
  nlohmann::ordered_json v;
  v["z"] = std::string("\x01", 1);
  v["a"] = -3;
  EXPECT_EQ(to_json_text(v), R"({"z":"\u0001","a":-3})");
}

// A 100000-level nested array must parse and be written back byte for byte.
TEST(JsonWriter, DeepNestingDoesNotExhaustTheStack) {
  const std::string text = std::string(100000, '[') + std::string(100000, ']');
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_json_text(*parsed), text);
}

// Duplicates are refused only within one object, max_depth 2 refuses three levels, and trailing
// text is refused.
TEST(JsonReader, StrictOptionsRefuseDuplicatesAndDepth) {
  EXPECT_FALSE(parse_json(R"({"a":1,"a":2})", {.reject_duplicate_keys = true}).has_value());
  EXPECT_TRUE(parse_json(R"({"a":{"a":1},"b":{"a":2}})", {.reject_duplicate_keys = true}).has_value());
  EXPECT_FALSE(parse_json("[[[1]]]", {.max_depth = 2}).has_value());
  EXPECT_FALSE(parse_json("{} x").has_value());
}

// The same fields are read by name from an object and by position from an array; u64 refuses
// negative or fractional numbers, text refuses a missing field, and open refuses a bare number.
TEST(RecordReader, ReadsObjectAndArrayFormsWithIntegerRanges) {
  auto obj = *parse_json(R"({"name":"n","count":3,"extra":true})");
  auto arr = *parse_json(R"(["n",3])");
  for (const auto& v : {obj, arr}) {
    auto r = RecordReader::open(v, {"name", "count"}, "Def");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text("name").value(), "n");
    EXPECT_EQ(r->u64("count").value(), 3u);
  }
  auto bad = *parse_json(R"({"name":"n","count":-1})");
  EXPECT_FALSE(RecordReader::open(bad, {"name", "count"}, "Def")->u64("count").has_value());
  auto frac = *parse_json(R"({"count":1.5})");
  EXPECT_FALSE(RecordReader::open(frac, {"count"}, "Def")->u64("count").has_value());
  EXPECT_FALSE(RecordReader::open(frac, {"name"}, "Def")->text("name").has_value());
  EXPECT_FALSE(RecordReader::open(nlohmann::json(3), {"a"}, "Def").has_value());
}

}  // namespace
}  // namespace norvane::util
