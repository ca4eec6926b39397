#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/match_query.h"

namespace norvane::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct ParseCase {
  std::string_view text;
  NodePattern source;
  std::optional<NodePattern> relation;
  std::optional<NodePattern> target;
  std::vector<MatchCondition> conditions;
  std::vector<std::string> return_vars;
};

TEST(MatchQueryParse, ReadsEachPartByPosition) {
  const ParseCase cases[] = {
      {R"(MATCH (p:Label)-[r:REL]->(q:Label) WHERE p.name = "x" AND q.age=30 RETURN p, q)",
       {"p", "Label"}, NodePattern{"r", "REL"}, NodePattern{"q", "Label"},
       {{"p", "name", "x"}, {"q", "age", "30"}}, {"p", "q"}},
      // lower-case keywords; single quotes
      {"match (a:Label) where a.name = 'x' return a", {"a", "Label"}, {}, {}, {{"a", "name", "x"}}, {"a"}},
      // " AND " is matched with its case: a lower-case "and" stays inside the value
      {"MATCH (a) WHERE a.x = 1 and a.y = 2", {"a", {}}, {}, {}, {{"a", "x", "1 and a.y = 2"}}, {"a"}},
      // the left side ends at the first "=": "!=" becomes part of the property name
      {"MATCH (a) WHERE a.x != 5", {"a", {}}, {}, {}, {{"a", "x !", "5"}}, {"a"}},
      // pieces without "=" or without "." are skipped
      {"MATCH (a) WHERE a.active AND active = 1", {"a", {}}, {}, {}, {}, {"a"}},
      // quotes: every leading and trailing double quote, then every single quote
      {R"(MATCH (a) WHERE a.v = ""'x y'"" AND a.w = '"z"')", {"a", {}}, {}, {},
       {{"a", "v", "x y"}, {"a", "w", "\"z\""}}, {"a"}},
      {"MATCH (a)-[:REL]->(b) RETURN *", {"a", {}}, NodePattern{"", "REL"}, NodePattern{"b", {}}, {}, {"*"}},
      {"MATCH (a)-[r:REL] RETURN a,,b", {"a", {}}, NodePattern{"r", "REL"}, {}, {}, {"a", "", "b"}},
      {"MATCH (a)->(b)", {"a", {}}, {}, NodePattern{"b", {}}, {}, {"a"}},
      {"MATCH ( a : ) ", {"a", ""}, {}, {}, {}, {"a"}},
      {"MATCH xyz", {"", {}}, {}, {}, {}, {""}},
      {"MATCH ", {"", {}}, {}, {}, {}, {""}},
      // the first six bytes are skipped, whatever they are
      {"FOOBAR(a:T)", {"a", "T"}, {}, {}, {}, {"a"}},
      // a keyword inside a quoted value still ends the clause
      {R"(MATCH (a)-[r]->(b) WHERE a.name = "x return y" RETURN b)", {"a", {}}, NodePattern{"r", {}},
       NodePattern{"b", {}}, {{"a", "name", "x"}}, {R"(y" RETURN b)"}},
      // keywords are found on the original bytes, next to multi-byte characters
      {"MATCH (a:Straße)-[r:ßß]->(b) wHeRe a.k = v ReTuRn r", {"a", "Straße"}, NodePattern{"r", "ßß"},
       NodePattern{"b", {}}, {{"a", "k", "v"}}, {"r"}},
      // Unicode white space is trimmed like ASCII white space
      {"MATCH \u3000(a)\u00a0WHERE a.k =\u2003v\u2028", {"a", {}}, {}, {}, {}, {"a"}},
      {"MATCH \u3000(a) WHERE a.k =\u2003v\u2028", {"a", {}}, {}, {}, {{"a", "k", "v"}}, {"a"}},
  };
  for (const auto& c : cases) {
    auto query = MatchQuery::parse(c.text);
    ASSERT_TRUE(query) << c.text << ": " << query.error();
    EXPECT_EQ(query->source, c.source) << c.text;
    EXPECT_EQ(query->relation, c.relation) << c.text;
    EXPECT_EQ(query->target, c.target) << c.text;
    EXPECT_EQ(query->conditions, c.conditions) << c.text;
    EXPECT_EQ(query->return_vars, c.return_vars) << c.text;
  }
}

TEST(MatchQueryParse, RefusesMisplacedPartsAndShortTexts) {
  const std::string_view refused[] = {
      "",
      "MATCH",
      "MATCH )a(",
      "MATCH (a)-]r[->(b)",
      "MATCH (a)->)b(",
      "MATCH (a) RETURN a WHERE a.x = 1",
      "MATCH (a) WHERE RETURN a",    // the two keywords share their blank
      "MATCH\u00e9(a)",              // the sixth byte opens a two-byte character
  };
  for (std::string_view text : refused) {
    auto query = MatchQuery::parse(text);
    ASSERT_FALSE(query) << text;
    EXPECT_FALSE(query.error().empty());
  }
}

TEST(MatchQueryParse, NodePatternSplitsAtTheFirstColon) {
  EXPECT_EQ(NodePattern::parse(" p : A:B "), (NodePattern{"p", "A:B"}));
  EXPECT_EQ(NodePattern::parse(" p "), (NodePattern{"p", std::nullopt}));
  EXPECT_EQ(NodePattern::parse(""), (NodePattern{"", std::nullopt}));
}

TEST(MatchRowJson, WritesBindingsAsNameValuePairs) {
  EXPECT_EQ(MatchRow::serialize_list_json({}), "[]");
  const MatchRow rows[] = {{{{"a", {{"z", 1}, {"b", 2.0}}}, {"", nullptr}}}, {}};
  EXPECT_EQ(MatchRow::serialize_list_json(rows), R"([{"bindings":[["a",{"b":2.0,"z":1}],["",null]]},{"bindings":[]}])");
}

}  // namespace
}  // namespace norvane::graph
