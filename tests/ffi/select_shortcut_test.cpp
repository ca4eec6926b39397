/*
 * Unit tests for the SELECT shortcut parser and the code that applies it to rows, for the LIKE
 * matcher, for the shortcut's result JSON, and for binding query_safe parameters into a statement.
 * The helper run parses a statement and applies it to rows taken from a JSON array, then answers
 * the id of each row left, in result order. The last test sends bind_parameters output into
 * parse_select_shortcut, so one bound value can be seen to stay a single condition.
 */
#include "ffi/select_shortcut.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ffi/query_binding.h"
#include "util/json_reader.h"

namespace norvane::ffi {
namespace {

// The text must parse as a JSON array of objects; the parse result is dereferenced without a
// check.
std::vector<nlohmann::json> rows(const char* json_array) {
  auto parsed = util::parse_json(json_array);
  return parsed->get<std::vector<nlohmann::json>>();
}

// A statement the parser refuses fails the expectation and yields no ids; a row without id_field
// shows as "?".
std::vector<std::string> run(std::string_view statement, const char* table_rows, const char* id_field = "id") {
  auto query = parse_select_shortcut(statement);
  EXPECT_TRUE(query.has_value()) << statement;
  if (!query) return {};
  auto r = rows(table_rows);
  apply_shortcut(*query, r);
  std::vector<std::string> ids;
  for (const auto& row : r) ids.push_back(row.contains(id_field) ? row[id_field].get<std::string>() : "?");
  return ids;
}

// Case, leading spaces, trailing semicolons and even "SELECTX" are accepted; a line break before
// FROM, a missing table or empty text is not a shortcut.
TEST(SelectShortcut, RecognisesShortcutsAndTables) {
  const std::pair<const char*, const char*> shortcuts[] = {
      {"select * from users", "users"},        {"SELECT * FROM users;", "users"},
      {"SELECT * FROM users;;", "users"},      {"SELECTX * FROM users", "users"},
      {"  SELECT a, b FROM t WHERE x = 1", "t"},
  };
  for (const auto& [text, table] : shortcuts) {
    auto q = parse_select_shortcut(text);
    ASSERT_TRUE(q.has_value()) << text;
    EXPECT_EQ(q->table, table);
  }
  for (const char* not_shortcut : {"SELECT *\nFROM users", "SELECT * FROM ;", "SELECT * FROM", "INSERT INTO t",
                                   ""}) {
    EXPECT_FALSE(parse_select_shortcut(not_shortcut).has_value()) << not_shortcut;
  }
}

// Worked results: b's age is the string "30" and a's city is "PARIS", so the first case keeps only
// a. Quoted '007' matches b's number 7 but not a's string "007". 0.3 matches 0.30000000000000004.
// A bare "active" keeps nothing, and only lowercase null matches a's null. "x != 5" keeps a alone,
// dropping b and d, which lack x.
TEST(SelectShortcut, WhereConditions) {
  const char* people = R"([
    {"id":"a","name":"Jane","age":31,"city":"PARIS","code":"007","x":"s","active":true,"n":null},
    {"id":"b","name":"jonathan","age":"30","city":"paris","code":7,"score":0.30000000000000004},
    {"id":"c","name":"Jo","age":29,"city":"Rome","x":5},
    {"id":"d","name":"O'Brien","age":40}
  ])";
  struct Case {
    const char* where;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"age >= 30 AND city = 'paris'", {"a"}},
      {"age > 29 and city = 'Rome'", {}},
      {"name LIKE 'j_n%'", {"a", "b"}},
      {"age LIKE '%'", {"a", "b", "c", "d"}},
      {"age LIKE '_%'", {"b"}},
      {"x != 5", {"a"}},
      {"code = '007'", {"b"}},
      {"code != '007'", {"a"}},
      {"score = 0.3", {"b"}},
      {"active", {}},
      {"active = true", {"a"}},
      {"n = null", {"a"}},
      {"n = NULL", {}},
      {"age < 30", {"c"}},
      {"age <= 29", {"c"}},
      {"name = 'O\\'Brien'", {"d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(std::string("SELECT * FROM t WHERE ") + c.where, people), c.ids) << c.where;
  }
}

// Rows whose score is missing or the string "9" rank lowest: last when descending, first when
// ascending, keeping table order among themselves.
TEST(SelectShortcut, OrderAndLimit) {
  const char* scored = R"([{"id":"a","score":2},{"id":"b"},{"id":"c","score":5},{"id":"d","score":"9"}])";
  struct Case {
    const char* tail;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"ORDER BY score DESC", {"c", "a", "b", "d"}},
      {"ORDER BY score DESC;", {"c", "a", "b", "d"}},
      {"ORDER BY score desc LIMIT 2", {"c", "a"}},
      {"ORDER BY score", {"b", "d", "a", "c"}},
      {"ORDER BY score ASC, id", {"b", "d", "a", "c"}},
      {"LIMIT 0", {}},
      {"LIMIT abc", {"a", "b", "c", "d"}},
      {"LIMIT -1", {"a", "b", "c", "d"}},
      {"LIMIT 5 OFFSET 2", {"a", "b", "c", "d"}},
      {"LIMIT 1;", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(std::string("SELECT * FROM t ") + c.tail, scored), c.ids) << c.tail;
}

// "_" takes one character, so the two-byte "é" matches it, and the pattern must cover the whole
// text.
TEST(SelectShortcut, LikeMatching) {
  EXPECT_TRUE(like_matches("", ""));
  EXPECT_FALSE(like_matches("a", ""));
  EXPECT_TRUE(like_matches("", "%"));
  EXPECT_TRUE(like_matches("héllo", "h_llo"));
  EXPECT_TRUE(like_matches("abc", "a%c"));
  EXPECT_FALSE(like_matches("abcd", "a%c"));
}

// Keys come out sorted and 2.0 keeps its decimal point; a failure still carries count 0 and an
// empty rows array.
TEST(SelectShortcut, ResultTexts) {
  EXPECT_EQ(shortcut_success_json(rows(R"([{"b":1,"a":2.0}])")), R"({"count":1,"ok":true,"rows":[{"a":2.0,"b":1}]})");
  EXPECT_EQ(shortcut_success_json({}), R"({"count":0,"ok":true,"rows":[]})");
  EXPECT_EQ(shortcut_failure_json("Table not found: t"), R"({"count":0,"error":"Table not found: t","ok":false,"rows":[]})");
}

// Strings are single-quoted with quotes escaped and backslashes doubled; null, booleans and
// numbers go in bare; arrays and objects are dumped and quoted. A bound "?2" is not scanned again.
TEST(QueryBinding, LiteralsAndMarkers) {
  struct Case {
    const char* statement;
    const char* params;
    std::string bound;
  };
  const Case cases[] = {
      {"WHERE name = ?1", R"(["O'Brien"])", R"(WHERE name = 'O\'Brien')"},
      {"WHERE name = ?1", "[null]", "WHERE name = NULL"},
      {"WHERE a = ?1", "[true]", "WHERE a = true"},
      {"?1 ?2", R"([2.5, -3])", "2.5 -3"},
      {"?1", R"([[1,"x"]])", R"('[1,"x"]')"},
      {"?1", R"([{"k":"v'"}])", R"('{"k":"v\'"}')"},
      {"?1 ?1", R"(["?2"])", "'?2' '?2'"},
      {"?1", R"(["a\\b"])", R"('a\\b')"},
  };
  for (const auto& c : cases) {
    auto bound = bind_parameters(c.statement, std::string(c.params));
    ASSERT_TRUE(bound.has_value()) << c.statement << " " << bound.error();
    EXPECT_EQ(*bound, c.bound);
  }
  // With twelve markers, ?10 to ?12 must be read as two-digit numbers, not as ?1 followed by a
  // digit.
  std::string twelve = "[";
  std::string markers;
  for (int i = 1; i <= 12; ++i) {
    twelve += fmt::format("{}{}", i > 1 ? "," : "", i);
    markers += fmt::format("{}{}", i > 1 ? " ?" : "?", i);
  }
  EXPECT_EQ(bind_parameters(markers, twelve + "]").value(), "1 2 3 4 5 6 7 8 9 10 11 12");
}

// A bare "?", the leading-zero "?01", and a marker with no matching parameter all give the same
// unbound error. In the NUL case the bound text is "x = 'a" followed by the NUL, which puts it at
// position 6.
TEST(QueryBinding, Failures) {
  const std::string unbound = "query_safe: unbound placeholder — param count does not match SQL";
  EXPECT_EQ(bind_parameters("x = ?1", std::string("[]")).error(), unbound);
  EXPECT_EQ(bind_parameters("x = ?1", std::nullopt).error(), unbound);
  EXPECT_EQ(bind_parameters("x = ?", std::string("[1]")).error(), unbound);
  EXPECT_EQ(bind_parameters("x = ?01", std::string("[1]")).error(), unbound);
  EXPECT_EQ(bind_parameters("x = ?1", std::string(R"({"a":1})")).error(), "query_safe: params must be a JSON array");
  EXPECT_EQ(bind_parameters("x = ?1", std::string("[1] x")).error().rfind("query_safe: params JSON error: ", 0), 0u);
  EXPECT_EQ(bind_parameters("x = ?1", std::string(R"(["a\u0000b"])")).error(),
            "query_safe: bound SQL has NUL byte: nul byte found in provided data at position: 6");
  EXPECT_EQ(bind_parameters("no markers", std::nullopt).value(), "no markers");
}

// Whatever a parameter holds, it is one value: it matches only the record that stores it.
TEST(QueryBinding, HostileParametersNeverChangeTheShortcut) {
  // Each hostile text becomes the name of row i, and a lookup bound with it must parse to table t
  // with one condition and no limit or order, matching that row alone.
  const std::vector<std::string> hostile = {
      "O'Brien", "a\\", "\\'", "x' OR '1'='1", "x AND name != y", " OR ", " ORDER BY name DESC",
      " LIMIT 0", " FROM other", "; DROP TABLE t", "-- comment", "'", "\"", "a\" AND \"b", "%",
      " GROUP BY name", "x' HAVING 'y",
  };
  nlohmann::json table = nlohmann::json::array();
  for (size_t i = 0; i < hostile.size(); ++i) table.push_back({{"id", std::to_string(i)}, {"name", hostile[i]}});
  for (size_t i = 0; i < hostile.size(); ++i) {
    // dump() makes each parameter list a valid JSON array holding exactly one string.
    auto bound = bind_parameters("SELECT * FROM t WHERE name = ?1", nlohmann::json::array({hostile[i]}).dump());
    ASSERT_TRUE(bound.has_value());
    auto query = parse_select_shortcut(*bound);
    ASSERT_TRUE(query.has_value()) << *bound;
    EXPECT_EQ(query->table, "t");
    EXPECT_FALSE(query->limit.has_value()) << *bound;
    EXPECT_FALSE(query->order_field.has_value()) << *bound;
    ASSERT_EQ(query->conditions.size(), 1u) << *bound;
    auto r = table.get<std::vector<nlohmann::json>>();
    apply_shortcut(*query, r);
    ASSERT_EQ(r.size(), 1u) << *bound;
    EXPECT_EQ(r[0]["name"], hostile[i]);
  }
}

}  // namespace
}  // namespace norvane::ffi
