// A SELECT with GROUP BY or HAVING after any of its clauses is refused, the same way
// whichever way norvane_query takes it (the shortcut for " FROM ", the statement language
// for a line break before FROM), while every other leftover keeps the answer it had: a
// trailing ";", a second statement, a clause out of order, the words inside quotes, in a
// comment or as field names.
#include <string>
#include <vector>

#include "ffi_fixture.h"
#include "util/json_reader.h"

namespace {

using nlohmann::json;

constexpr const char* kAggregatesOverTheTable =
    " is not supported: aggregates (COUNT, SUM, AVG, MIN, MAX) are taken over the whole table; "
    "use WHERE to choose the rows they cover";

class SelectGrouping : public OpenHandleTest {
 protected:
  void SetUp() override {
    OpenHandleTest::SetUp();
    for (const char* record : {R"({"s":"a","v":1})", R"({"s":"b","v":2})", R"({"s":"a","v":3})"}) {
      ASSERT_EQ(take(norvane_insert(h_, "p", record)).substr(0, 2), "p_");
    }
    ASSERT_EQ(take(norvane_insert(h_, "q", R"({"s":"a","w":9})")), "q_1");
  }
  json query(const std::string& text) {
    const std::string answer = take(norvane_query(h_, text.c_str()));
    auto parsed = norvane::util::parse_json(answer);
    EXPECT_TRUE(parsed.has_value()) << text << " -> " << answer;
    return parsed ? *parsed : json();
  }
  // The two forms of one SELECT: " FROM " (the shortcut's) and a line break before FROM.
  static std::vector<std::string> both_forms(const std::string& head, const std::string& tail) {
    return {head + " FROM " + tail, head + "\nFROM " + tail};
  }
};

TEST_F(SelectGrouping, RefusedAfterEveryClauseOnBothPaths) {
  struct Case {
    const char* head;
    const char* tail;
    const char* clause;
  };
  const Case cases[] = {
      {"SELECT s, COUNT(*)", "p GROUP BY s", "GROUP BY"},
      {"SELECT *", "p GROUP BY s;", "GROUP BY"},
      {"select *", "p group by s", "GROUP BY"},
      {"SELECT *", "p GROUP\n  BY s", "GROUP BY"},
      {"SELECT *", "p JOIN q ON s = s GROUP BY s", "GROUP BY"},
      {"SELECT *", "p JOIN q GROUP BY s", "GROUP BY"},
      {"SELECT *", "p WHERE v > 1 GROUP BY s", "GROUP BY"},
      {"SELECT *", "p WHERE s = 'a' AND v > 1 GROUP BY s ORDER BY v", "GROUP BY"},
      {"SELECT *", "p ORDER BY v GROUP BY s", "GROUP BY"},
      {"SELECT *", "p ORDER BY v DESC GROUP BY s", "GROUP BY"},
      {"SELECT *", "p ORDER GROUP BY s", "GROUP BY"},
      {"SELECT *", "p LIMIT 2 GROUP BY s", "GROUP BY"},
      {"SELECT *", "p WHERE v > 1 ORDER BY v LIMIT 2 GROUP BY s", "GROUP BY"},
      {"SELECT COUNT(*)", "p HAVING COUNT(*) > 1", "HAVING"},
      {"SELECT *", "p having v > 1;", "HAVING"},
      {"SELECT *", "p JOIN q ON s = s HAVING v > 1", "HAVING"},
      {"SELECT *", "p WHERE v > 1 HAVING v < 3", "HAVING"},
      {"SELECT *", "p ORDER BY v HAVING v > 1", "HAVING"},
      {"SELECT *", "p LIMIT 1 HAVING v > 1", "HAVING"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string("Database corrupted: ") + c.clause + kAggregatesOverTheTable;
    for (const std::string& text : both_forms(c.head, c.tail)) {
      SCOPED_TRACE(text);
      EXPECT_EQ(query(text), json({{"ok", false}, {"result", expected}}));
      EXPECT_EQ(last_error(), expected);
    }
  }
}

TEST_F(SelectGrouping, OtherLeftoversKeepTheirAnswers) {
  struct Case {
    const char* tail;
    std::vector<std::string> shortcut_ids;  // the rows the shortcut answers, in order
    const char* language_answer;            // how the statement language's answer begins
  };
  const Case cases[] = {
      {"p;", {"p_1", "p_2", "p_3"}, "3 row(s) returned."},
      {"p; SELECT s\nFROM p GROUP BY s", {"p_1", "p_2", "p_3"}, "3 row(s) returned."},
      {"p; DROP TABLE p", {"p_1", "p_2", "p_3"}, "3 row(s) returned."},
      // Clauses out of order end the language's reading; the shortcut finds each anywhere.
      {"p LIMIT 1 WHERE v > 1", {"p_2", "p_3"}, "1 row(s) returned."},
      {"p ORDER v LIMIT 2", {"p_1", "p_2"}, "3 row(s) returned."},
      {"p LIMIT 1 WHERE v > 1 GROUP BY s", {}, "1 row(s) returned."},
      {"p WHERE s = 'GROUP BY s' OR v = 2", {}, "1 row(s) returned."},
      {"p WHERE s != \"HAVING\"", {"p_1", "p_2", "p_3"}, "3 row(s) returned."},
      {"p -- GROUP BY s", {"p_1", "p_2", "p_3"}, "3 row(s) returned."},
      {"p WHERE group = 1", {}, "No data in table 'p'."},
      {"p WHERE having_count = 1", {}, "No data in table 'p'."},
      {"p GROUPS", {"p_1", "p_2", "p_3"}, "3 row(s) returned."},
      {"p GROUP s", {"p_1", "p_2", "p_3"}, "3 row(s) returned."},
  };
  for (const auto& c : cases) {
    const auto forms = both_forms("SELECT *", c.tail);
    SCOPED_TRACE(forms[0]);
    const json shortcut = query(forms[0]);
    ASSERT_EQ(shortcut.value("ok", false), true) << shortcut;
    std::vector<std::string> ids;
    for (const auto& row : shortcut["rows"]) ids.push_back(row["_id"].get<std::string>());
    EXPECT_EQ(ids, c.shortcut_ids);
    const json language = query(forms[1]);
    EXPECT_TRUE(language.value("result", "").starts_with(c.language_answer)) << language;
  }
  EXPECT_EQ(norvane_count(h_, "p"), 3) << "a second statement is never run";
}

}  // namespace
