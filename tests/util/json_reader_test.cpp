// The strict reading (duplicate members refused) builds exactly the value the plain reading
// builds, member order and number kinds included, refuses a member named twice in any
// object at any depth, and fails malformed text with the plain reading's own message; lists
// right inside a document can be handed over element by element as they are read.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"

namespace norvane::util {
namespace {

constexpr JsonParseOptions kStrict{.reject_duplicate_keys = true};

// Equal values of equal kinds all the way down (== takes 1 and 1.0 for the same).
template <class Json>
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object() || a.is_array()) {
    if (a.size() != b.size()) return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!same(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

TEST(JsonReader, StrictReadingBuildsWhatThePlainReadingBuilds) {
  const char* const texts[] = {
      R"({"z":1,"a":[18446744073709551615,-9223372036854775808,0.5,-1e-300,2e10],"m":{"k":null,"t":true,"f":false}})",
      R"(  [ {"s":"\u00e9\n\"x\"\ud83d\ude00"} , [] , {} , [[[1]]] ]  )",
      R"("only a text")",
      R"(-0)",
      R"([{"id":"node_1","node_type":"","properties":{"b":[1,{"c":2}],"a":{}}},{"id":"node_2"}])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto plain = parse_json(text);
    const auto strict = parse_json(text, kStrict);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(strict.has_value()) << strict.error();
    EXPECT_TRUE(same(*plain, *strict)) << plain->dump() << " / " << strict->dump();
    const auto ordered_plain = parse_ordered_json(text);
    const auto ordered_strict = parse_ordered_json(text, kStrict);
    ASSERT_TRUE(ordered_strict.has_value()) << ordered_strict.error();
    EXPECT_TRUE(same(*ordered_plain, *ordered_strict)) << ordered_plain->dump() << " / " << ordered_strict->dump();
  }
}

TEST(JsonReader, AMemberNamedTwiceIsRefusedAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"\u0061":2})", "duplicate field `a`"},
      {R"([{"x":1},{"y":{"b":[],"c":0,"b":{}}}])", "duplicate field `b`"},
      {R"({"n":[{"id":1,"p":{"q":1}},{"id":2,"p":{"q":2,"q":3}}]})", "duplicate field `q`"},
      {R"({"a":{"a":{"a":1}}})", nullptr},          // one name at several depths
      {R"([{"a":1},{"a":2},{"a":3}])", nullptr},    // one name in sibling objects
      {R"({"a":1,"A":2,"a ":3})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = parse_json(c.text, kStrict);
    const auto ordered = parse_ordered_json(c.text, kStrict);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(ordered.has_value()) << ordered.error();
    } else {
      ASSERT_FALSE(result.has_value());
      ASSERT_FALSE(ordered.has_value());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(ordered.error(), c.error);
    }
  }
}

TEST(JsonReader, MalformedTextFailsWithThePlainReadingsMessage) {
  const char* const texts[] = {"", "{", R"({"a":})", "[1,2", R"({"a":1} x)", R"({"a" 1})", "[1e999]", "nul",
                               "\"\x01\""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto plain = parse_json(text);
    const auto strict = parse_json(text, kStrict);
    ASSERT_FALSE(plain.has_value());
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), plain.error());
    EXPECT_TRUE(strict.error().starts_with("parse error") || strict.error().starts_with("number overflow"))
        << strict.error();
  }
}

TEST(JsonReader, TakenListsHandOverTheirElementsAsTheyAreRead) {
  struct Case {
    const char* text;
    const char* taken;     // "<list>:<element>" of each element handed over, in order
    const char* document;  // what is left of the document
  };
  const Case cases[] = {
      {R"({"b":[3],"a":[1,{"x":[2]}],"c":[4]})", R"(1:3 0:1 0:{"x":[2]})", R"({"a":[],"b":[],"c":[4]})"},
      {R"([[1,2],{"a":[5]},[[3]]])", R"(0:1 0:2 1:[3])", R"([[],{"a":[5]},[]])"},
      // Only lists right inside the document: not one nested deeper, not an object there.
      {R"({"x":{"a":[1]},"a":{"k":[2]},"b":[]})", "", R"({"a":{"k":[2]},"b":[],"x":{"a":[1]}})"},
  };
  const TakenList lists[] = {{"a", 0}, {"b", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string taken;
    const TakeElement take = [&](size_t list, nlohmann::json& element) -> std::expected<void, std::string> {
      if (!taken.empty()) taken += ' ';
      taken += std::to_string(list);
      taken += ':';
      taken += element.dump();
      return {};
    };
    const auto document = parse_json_taking_lists(c.text, kStrict, lists, take);
    ASSERT_TRUE(document.has_value()) << document.error();
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(document->dump(), c.document);
  }
  // A taker's error ends the reading with its text; a duplicate inside an element is
  // refused before the element is handed over.
  const TakeElement refuse_two = [](size_t, nlohmann::json& element) -> std::expected<void, std::string> {
    if (element == 2) return std::unexpected(std::string("two"));
    return {};
  };
  EXPECT_EQ(parse_json_taking_lists(R"({"a":[1,2,3]})", kStrict, lists, refuse_two).error(), "two");
  EXPECT_EQ(parse_json_taking_lists(R"({"a":[{"k":1,"k":2}]})", kStrict, lists, refuse_two).error(),
            "duplicate field `k`");
}

}  // namespace
}  // namespace norvane::util
