/*
 * Tests execute_match on parsed MatchQuery values over a fixed graph of five nodes and five edges
 * built in SetUp. Each result row becomes a string of name=id pairs in binding order, so a test
 * compares which nodes and edges were bound, under which names, and in what order. The cases cover
 * node-only queries and WHERE conditions that compare a property's written form with unquoted
 * text. They also cover one-hop relations from source through edge to target, RETURN selection,
 * repeated rows, deleted or missing targets, and the exact JSON from
 * MatchRow::serialize_list_json.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_test_support.h"
#include "util/atomic_file.h"

namespace norvane::graph::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Each row as "name=id name=id ...", in binding order.
std::string describe(const MatchRow& row) {
  std::string out;
  // Every bound value, node or edge, must carry a string id. at throws if the id member is absent.
  for (const auto& [name, value] : row.bindings) {
    if (!out.empty()) out.push_back(' ');
    out += name + "=" + value.at("id").get<std::string>();
  }
  return out;
}

class MatchExecutorTest : public GraphDirTest {
 protected:
  std::vector<std::string> run(std::string_view text) {
    // A query that fails to parse is recorded as a failure and yields no rows, so the test's later
    // checks also fail instead of crashing.
    auto query = MatchQuery::parse(text);
    EXPECT_TRUE(query) << text;
    if (!query) return {};
    std::vector<std::string> rows;
    for (const auto& row : store_->execute_match(*query)) rows.push_back(describe(row));
    return rows;
  }

  // node_1 Person {name:x, age:30}  node_2 Person {age:"30"}  node_3 Person {age:30.0, ok:true}
  // node_4 City {ok:"true"}          node_5 Person [1]
  // edge_1 KNOWS 1->2  edge_2 LIVES 1->4  edge_3 KNOWS 1->3  edge_4 KNOWS 1->2  edge_5 KNOWS 2->1
  void SetUp() override {
    // The base SetUp chooses and clears the directory before the store is opened.
    GraphDirTest::SetUp();
    store_ = open_store();
    ASSERT_TRUE(store_->create_node("Person", {{"name", "x"}, {"age", 30}}));
    ASSERT_TRUE(store_->create_node("Person", {{"age", "30"}}));
    ASSERT_TRUE(store_->create_node("Person", {{"age", 30.0}, {"ok", true}}));
    ASSERT_TRUE(store_->create_node("City", {{"ok", "true"}}));
    // node_5's properties are an array, so no property condition can match it.
    ASSERT_TRUE(store_->create_node("Person", nlohmann::json::array({1})));
    const std::tuple<const char*, const char*, const char*> edges[] = {
        {"KNOWS", "node_1", "node_2"}, {"LIVES", "node_1", "node_4"}, {"KNOWS", "node_1", "node_3"},
        {"KNOWS", "node_1", "node_2"}, {"KNOWS", "node_2", "node_1"}};
    // edge_1 and edge_4 are both KNOWS from node_1 to node_2, which produces repeated rows later
    // on.
    for (auto [type, from, to] : edges) ASSERT_TRUE(store_->create_edge(type, from, to, {}));
  }

  std::unique_ptr<GraphStore> store_;
};

TEST_F(MatchExecutorTest, NodeOnlyQueriesBindTheSourceAlone) {
  EXPECT_THAT(run("MATCH (a:Person)"), UnorderedElementsAre("a=node_1", "a=node_2", "a=node_3", "a=node_5"));
  // Without a relation, the RETURN list is not applied, so naming b still yields rows bound to a.
  EXPECT_THAT(run("MATCH (a:Person) RETURN b"), UnorderedElementsAre("a=node_1", "a=node_2", "a=node_3", "a=node_5"));
  EXPECT_THAT(run("MATCH (a)"), ::testing::SizeIs(5));
  // An empty label matches no node, since no node here has the empty type.
  EXPECT_THAT(run("MATCH (a:)"), IsEmpty());
  // no "(...)": the rows bind the empty variable name
  EXPECT_THAT(run("MATCH nothing"), ::testing::AllOf(::testing::SizeIs(5), ::testing::Each(::testing::StartsWith("=node_"))));
}

TEST_F(MatchExecutorTest, ConditionsCompareTheWrittenFormOfTheProperty) {
  // The values on the right carry no type. "30" matches both the number 30 and the string "30",
  // 30.0 matches only the float, and true matches both the boolean and the string "true".
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {R"(MATCH (a) WHERE a.age = "30")", {"a=node_1", "a=node_2"}},
      {"MATCH (a) WHERE a.age = 30.0", {"a=node_3"}},
      {"MATCH (a) WHERE a.ok = true", {"a=node_3", "a=node_4"}},
      {"MATCH (a) WHERE a.ok = false", {}},
      {"MATCH (a:Person) WHERE a.age = 30 AND a.name = x", {"a=node_1"}},
      {"MATCH (a) WHERE a.x != 5", {}},
      {"MATCH (a:City) WHERE a.active AND active = 1", {"a=node_4"}},
      {"MATCH (a:City) WHERE b.ok = false", {"a=node_4"}},  // conditions on other variables are not tested
      {"MATCH (a) WHERE a.0 = 1", {}},                      // properties that are not an object never match
  };
  // In the City cases, a condition with no operator, one with no variable prefix, and one on a
  // variable other than the source do not filter anything.
  for (const auto& [text, expected] : cases) {
    EXPECT_THAT(run(text), ::testing::UnorderedElementsAreArray(expected)) << text;
  }
}

TEST_F(MatchExecutorTest, RelationRowsBindSourceEdgeAndTargetInOrder) {
  // node_1's rows come in edge creation order, and each binds source, edge and target in that
  // order.
  EXPECT_THAT(run("MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = x RETURN *"),
              ElementsAre("a=node_1 r=edge_1 b=node_2", "a=node_1 r=edge_3 b=node_3", "a=node_1 r=edge_4 b=node_2"));
  // RETURN b, r still lists r before b, because the list picks bindings but keeps their binding
  // order.
  EXPECT_THAT(run("MATCH (a)-[r]->(b:City) RETURN b, r"), ElementsAre("r=edge_2 b=node_4"));
  // A WHERE on the target decides which edges produce rows.
  EXPECT_THAT(run("MATCH (a)-[r:KNOWS]->(b) WHERE b.ok = true RETURN r"), ElementsAre("r=edge_3"));
  // An unnamed relation binds under the empty name, so it prints as =edge_n.
  EXPECT_THAT(run("MATCH (a)-[:KNOWS]->(b) WHERE a.name = x RETURN *"),
              ElementsAre("a=node_1 =edge_1 b=node_2", "a=node_1 =edge_3 b=node_3", "a=node_1 =edge_4 b=node_2"));
}

TEST_F(MatchExecutorTest, ReturnListSelectsBindings) {
  // RETURN a, * keeps only a, so * matters only when it is the whole list. An empty item between
  // commas is skipped.
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"MATCH (a)-[r:LIVES]->(b) RETURN *", {"a=node_1 r=edge_2 b=node_4"}},
      {"MATCH (a)-[r:LIVES]->(b) RETURN a, *", {"a=node_1"}},
      {"MATCH (a)-[r:LIVES]->(b) RETURN a,,b", {"a=node_1 b=node_4"}},
      {"MATCH (a)-[r:LIVES]->(b) RETURN zz", {""}},             // a row with no bindings left
      {"MATCH (a)-[r:LIVES]->(b)", {"a=node_1"}},               // default: the source alone
      {"MATCH (a)-[r:LIVES] RETURN *", {"a=node_1 r=edge_2"}},  // no target
      {"MATCH (a)->(b) WHERE a.name = x", {"a=node_1"}},        // no relation: no hop
  };
  for (const auto& [text, expected] : cases) EXPECT_THAT(run(text), ::testing::ElementsAreArray(expected)) << text;
}

TEST_F(MatchExecutorTest, EqualRowsAreAllReturnedAndGroupedByCandidate) {
  // Both KNOWS edges to node_2 give a row, and keeping only a does not merge the two.
  EXPECT_THAT(run("MATCH (a)-[r:KNOWS]->(b:Person) WHERE b.age = \"30\" AND a.name = x RETURN a"),
              ElementsAre("a=node_1", "a=node_1"));  // edge_1 and edge_4 both reach node_2
  const auto rows = run("MATCH (a)-[r:KNOWS]->(b) RETURN a, r");
  EXPECT_THAT(rows, UnorderedElementsAre("a=node_1 r=edge_1", "a=node_1 r=edge_3", "a=node_1 r=edge_4",
                                         "a=node_2 r=edge_5"));
  // node_1's rows stand together, in edge creation order
  std::vector<std::string> first_rows;
  // Rows for other sources may come anywhere, so only node_1's rows are checked for order and for
  // standing together.
  for (const auto& row : rows) {
    if (row.starts_with("a=node_1")) first_rows.push_back(row);
  }
  EXPECT_THAT(first_rows, ElementsAre("a=node_1 r=edge_1", "a=node_1 r=edge_3", "a=node_1 r=edge_4"));
  // node_1's three rows must follow one another directly.
  const auto first = std::find(rows.begin(), rows.end(), "a=node_1 r=edge_1") - rows.begin();
  EXPECT_EQ(rows[first + 1], "a=node_1 r=edge_3");
  EXPECT_EQ(rows[first + 2], "a=node_1 r=edge_4");
}

TEST_F(MatchExecutorTest, DeletedTargetsAreNotReached) {
  // Deleting node_3 also deletes edge_3, so only the two edges to node_2 remain.
  ASSERT_TRUE(store_->delete_node("node_3"));
  EXPECT_THAT(run("MATCH (a)-[r:KNOWS]->(b) WHERE a.name = x RETURN r"), ElementsAre("r=edge_1", "r=edge_4"));
}

TEST_F(GraphDirTest, EdgesToMissingNodesInALoadedFileAreSkipped) {
  std::filesystem::create_directories(dir());
  // edge_1 points at node_9, which the file lacks; the file still loads, and the match yields only
  // edge_2.
  ASSERT_TRUE(util::write_file_atomic(
      graph_file(), R"([[["node_1","A",{}]],[["edge_1","R","node_1","node_9",{}],["edge_2","R","node_1","node_1",{}]],[],[],1,2])"));
  auto store = open_store();
  auto query = MatchQuery::parse("MATCH (a)-[r]->(b) RETURN r");
  ASSERT_TRUE(query);
  std::vector<std::string> rows;
  for (const auto& row : store->execute_match(*query)) rows.push_back(describe(row));
  EXPECT_THAT(rows, ElementsAre("r=edge_2"));
}

// The example of the query language's documentation, written out whole.
TEST(MatchResultJson, DocumentedExampleIsExact) {
  // With no fixture here, the pid keeps the directory apart between runs, and the directory is
  // cleared before and after the test.
  const auto dir = std::filesystem::temp_directory_path() / ("norvane_graph_match_json_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // The store is built without load, since nothing is on disk yet.
    GraphStore store(dir.string());
    ASSERT_TRUE(store.create_node("Label", {{"name", "x"}}));
    ASSERT_TRUE(store.create_node("Label", nlohmann::json::object()));
    ASSERT_TRUE(store.create_edge("REL", "node_1", "node_2", nlohmann::json::object()));
    auto query = MatchQuery::parse(R"(MATCH (p:Label)-[r:REL]->(q:Label) WHERE p.name = "x" RETURN p, q)");
    ASSERT_TRUE(query);
    // Each row is an object holding a bindings list of name and value pairs. Node values carry id,
    // properties and type, and edge values carry from, id, properties, to and type, both in
    // alphabetical member order.
    EXPECT_EQ(MatchRow::serialize_list_json(store.execute_match(*query)),
              R"([{"bindings":[["p",{"id":"node_1","properties":{"name":"x"},"type":"Label"}],)"
              R"(["q",{"id":"node_2","properties":{},"type":"Label"}]]}])");
    // Only r is returned, so the row holds the edge value alone.
    auto with_edge = MatchQuery::parse("MATCH (p)-[r]->(q) RETURN r");
    EXPECT_EQ(MatchRow::serialize_list_json(store.execute_match(*with_edge)),
              R"([{"bindings":[["r",{"from":"node_1","id":"edge_1","properties":{},"to":"node_2","type":"REL"}]]}])");
    auto none = MatchQuery::parse("MATCH (p:Nothing)");
    // A query with no match gives an empty JSON array.
    EXPECT_EQ(MatchRow::serialize_list_json(store.execute_match(*none)), "[]");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvane::graph::testing
