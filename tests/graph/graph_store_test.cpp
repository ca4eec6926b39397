/*
 * Tests GraphStore through its public calls, each on a fresh directory from GraphDirTest. Nothing
 * is written until the first change, and then each change rewrites _graph.json whole with exact
 * text. Ids come from counters that persist across reopening and do not step back after deletes,
 * and deleting a node removes every edge that touches it. Queries return copies filtered by exact
 * type. Properties may be any JSON value up to kMaxPropertiesDepth levels, and a failed write is
 * reported with the store left as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "graph/graph_file.h"
#include "graph_test_support.h"
#include "util/atomic_file.h"

namespace norvane::graph::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using GraphStoreTest = GraphDirTest;

// Opening creates the directory but not the file, so a missing file later means no change has been
// saved yet.
TEST_F(GraphStoreTest, NewStoreWritesNothingUntilTheFirstChange) {
  auto store = open_store();
  EXPECT_TRUE(std::filesystem::is_directory(dir()));
  EXPECT_FALSE(file_exists());
  EXPECT_THAT(store->list_nodes(), IsEmpty());
}

TEST_F(GraphStoreTest, FileAfterTheFirstNodeIsExact) {
  auto store = open_store();
  ASSERT_TRUE(store->create_node_type("Label"));
  // Registering a type counts as a change, so the whole graph is written even with no nodes.
  EXPECT_EQ(file_text(),
            R"({"nodes":[],"edges":[],"node_types":["Label"],"edge_types":[],"node_counter":0,"edge_counter":0})");
  EXPECT_EQ(store->create_node("Label", {{"name", "x"}}).value(), "node_1");
  EXPECT_EQ(file_text(),
            R"({"nodes":[{"id":"node_1","node_type":"Label","properties":{"name":"x"}}],"edges":[],)"
            R"("node_types":["Label"],"edge_types":[],"node_counter":1,"edge_counter":0})");
}

TEST_F(GraphStoreTest, EdgeRecordsKeepTheirMemberOrderAndNumbersTheirForm) {
  auto store = open_store();
  // node_1 gets an empty object and node_2 an array as properties; here they only need to be
  // accepted.
  ASSERT_TRUE(store->create_node("A", nlohmann::json::object()));
  ASSERT_TRUE(store->create_node("A", nlohmann::json::array({1, 2})));
  // The properties are given as weight, b, a, but the file lists them as a, b, weight. 2.0 keeps
  // its decimal point and 1e20 keeps its exponent form.
  EXPECT_EQ(store->create_edge("REL", "node_1", "node_2", {{"weight", 2.0}, {"b", 1e20}, {"a", nullptr}}).value(),
            "edge_1");
  // The edge record's own members keep the fixed order id, edge_type, from_id, to_id, properties.
  EXPECT_THAT(file_text(), HasSubstr(R"("edges":[{"id":"edge_1","edge_type":"REL","from_id":"node_1",)"
                                     R"("to_id":"node_2","properties":{"a":null,"b":1e20,"weight":2.0}}])"));
  EXPECT_THAT(file_text(), HasSubstr(R"("edge_counter":1})"));
}

TEST_F(GraphStoreTest, IdsContinueAcrossReopenAndAreNeverReused) {
  {
    auto store = open_store();
    // Ids start at node_1 and rise by one with each creation.
    for (const char* expected : {"node_1", "node_2", "node_3"}) EXPECT_EQ(store->create_node("T", {}).value(), expected);
    // Deleting the highest node does not lower the counter, so the saved counter stays at 3.
    EXPECT_EQ(store->delete_node("node_3").value(), true);
  }
  auto store = open_store();
  EXPECT_THAT(ids_of(store->list_nodes()), ElementsAre("node_1", "node_2"));
  // After reopening, node_4 follows node_3 even though node_3 is gone.
  EXPECT_EQ(store->create_node("T", {}).value(), "node_4");
  EXPECT_EQ(store->create_edge("E", "node_1", "node_2", {}).value(), "edge_1");
  ASSERT_TRUE(store->delete_node("node_1"));
  // Deleting node_1 also removed edge_1, but the saved edge counter stayed at 1, so the reopened
  // store hands out edge_2.
  EXPECT_EQ(open_store()->create_edge("E", "node_2", "node_4", {}).value(), "edge_2");
}

TEST_F(GraphStoreTest, CreateEdgeChecksTheSourceBeforeTheTarget) {
  auto store = open_store();
  // When both endpoints are missing, the error names the source.
  EXPECT_EQ(store->create_edge("E", "a", "b", {}).error(), "Source node 'a' not found");
  ASSERT_TRUE(store->create_node("T", {}));
  EXPECT_EQ(store->create_edge("E", "x", "y", {}).error(), "Source node 'x' not found");
  EXPECT_EQ(store->create_edge("E", "node_1", "y", {}).error(), "Target node 'y' not found");
  // The file exists because node_1 was saved, and none of the failed edge creations wrote an edge.
  EXPECT_THAT(file_text(), HasSubstr(R"("edges":[])"));
  // A failed creation leaves the counter where it was.
  EXPECT_EQ(store->create_edge("E", "node_1", "node_1", {}).value(), "edge_1");
}

// Tests that using a type does not register it and that registering a known type does nothing.
TEST_F(GraphStoreTest, TypesAreRegisteredOnceAndIndependentOfUse) {
  auto store = open_store();
  // Using a type in create_node does not add it to node_types.
  ASSERT_TRUE(store->create_node("Unregistered", {}));
  EXPECT_THAT(file_text(), HasSubstr(R"("node_types":[])"));
  ASSERT_TRUE(store->create_edge_type("KNOWS"));
  const std::string after_first = file_text();
  // The write time is kept to show that registering an existing type does not rewrite the file at
  // all.
  const auto written = std::filesystem::last_write_time(graph_file());
  ASSERT_TRUE(store->create_edge_type("KNOWS"));
  EXPECT_EQ(file_text(), after_first);
  EXPECT_EQ(std::filesystem::last_write_time(graph_file()), written);
  // The empty string is accepted as a type name.
  ASSERT_TRUE(store->create_node_type(""));
  EXPECT_THAT(file_text(), HasSubstr(R"("node_types":[""],"edge_types":["KNOWS"])"));
}

TEST_F(GraphStoreTest, DeleteRemovesTheNodeWithEveryEdgeTouchingIt) {
  auto store = open_store();
  // The six edges cover every way an edge can touch node_2 (outgoing, self-loop, incoming), plus
  // edges that never touch it.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->create_node("T", {}));
  ASSERT_TRUE(store->create_edge("E", "node_1", "node_2", {}));  // edge_1
  ASSERT_TRUE(store->create_edge("E", "node_2", "node_2", {}));  // edge_2, self-loop
  ASSERT_TRUE(store->create_edge("E", "node_1", "node_3", {}));  // edge_3
  ASSERT_TRUE(store->create_edge("E", "node_2", "node_3", {}));  // edge_4
  ASSERT_TRUE(store->create_edge("F", "node_1", "node_3", {}));  // edge_5
  ASSERT_TRUE(store->create_edge("E", "node_3", "node_1", {}));  // edge_6

  // Deleting node_2 also removes edge_1, edge_2 and edge_4. The second delete finds nothing and
  // returns false instead of failing.
  EXPECT_EQ(store->delete_node("node_2").value(), true);
  EXPECT_EQ(store->delete_node("node_2").value(), false);
  EXPECT_THAT(ids_of(store->list_nodes()), ElementsAre("node_1", "node_3"));
  EXPECT_THAT(ids_of(store->outgoing_edges("node_1")), ElementsAre("edge_3", "edge_5"));
  EXPECT_THAT(ids_of(store->outgoing_edges("node_2")), IsEmpty());
  EXPECT_THAT(ids_of(store->outgoing_edges("node_3")), ElementsAre("edge_6"));
  // The deletion was saved, so a reopened store sees the same edges.
  EXPECT_THAT(ids_of(open_store()->outgoing_edges("node_1")), ElementsAre("edge_3", "edge_5"));
}

TEST_F(GraphStoreTest, DeletingAnUnknownNodeChangesNothing) {
  auto store = open_store();
  ASSERT_TRUE(store->create_node("T", {}));
  const std::string before = file_text();
  // An unknown id returns false, and the file keeps its exact text.
  EXPECT_EQ(store->delete_node("node_9").value(), false);
  EXPECT_EQ(file_text(), before);
}

TEST_F(GraphStoreTest, ListingFiltersByExactType) {
  auto store = open_store();
  ASSERT_TRUE(store->create_node("Label", {{"n", 1}}));
  ASSERT_TRUE(store->create_node("label", {}));
  ASSERT_TRUE(store->create_node("", {}));
  // Matching is case-sensitive. An empty filter selects only nodes whose type is the empty string,
  // while no argument at all lists every node.
  EXPECT_THAT(ids_of(store->list_nodes("Label")), ElementsAre("node_1"));
  EXPECT_THAT(ids_of(store->list_nodes("")), ElementsAre("node_3"));
  EXPECT_THAT(store->list_nodes("Other"), IsEmpty());
  EXPECT_THAT(ids_of(store->list_nodes()), ElementsAre("node_1", "node_2", "node_3"));
  // The serialized list uses the same member order as the node records in the file.
  EXPECT_EQ(GraphNode::serialize_list_json(store->list_nodes("Label")),
            R"([{"id":"node_1","node_type":"Label","properties":{"n":1}}])");
  EXPECT_EQ(GraphNode::serialize_list_json({}), "[]");
}

TEST_F(GraphStoreTest, OutgoingEdgesKeepCreationOrderPerType) {
  auto store = open_store();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->create_node("T", {}));
  // Five edges leave node_1 with alternating types. The edge from node_2 added next must not
  // appear in node_1's list.
  const std::pair<const char*, const char*> edges[] = {
      {"A", "node_2"}, {"B", "node_3"}, {"A", "node_3"}, {"B", "node_2"}, {"A", "node_2"}};
  for (auto [type, to] : edges) ASSERT_TRUE(store->create_edge(type, "node_1", to, {}));
  ASSERT_TRUE(store->create_edge("A", "node_2", "node_1", {}));
  // Outgoing edges come in creation order, not grouped by target or type.
  EXPECT_THAT(ids_of(store->outgoing_edges("node_1")), ElementsAre("edge_1", "edge_2", "edge_3", "edge_4", "edge_5"));
  EXPECT_THAT(ids_of(store->outgoing_edges("node_1", "A")), ElementsAre("edge_1", "edge_3", "edge_5"));
  EXPECT_THAT(ids_of(store->outgoing_edges("node_1", "C")), IsEmpty());
  // An unknown node gives an empty list, not an error.
  EXPECT_THAT(ids_of(store->outgoing_edges("node_9")), IsEmpty());
}

TEST_F(GraphStoreTest, ResultsAreCopies) {
  auto store = open_store();
  ASSERT_TRUE(store->create_node("T", {{"v", 1}}));
  auto node = store->get_node("node_1");
  ASSERT_TRUE(node);
  // Changing the returned copy must not reach the stored node.
  node->properties["v"] = 2;
  EXPECT_EQ(store->get_node("node_1")->properties["v"], 1);
  // A missing id gives an empty result.
  EXPECT_FALSE(store->get_node("node_2"));
}

TEST_F(GraphStoreTest, PropertiesMayBeAnyJsonValue) {
  auto store = open_store();
  // An array, a number, a string, a boolean, null and a float each serve as a node's whole
  // properties.
  const nlohmann::json values[] = {nlohmann::json::array({1, "a"}), 7, "text", true, nullptr, 2.5};
  for (const auto& value : values) ASSERT_TRUE(store->create_node("T", value));
  auto reopened = open_store();
  for (size_t i = 0; i < std::size(values); ++i) {
    // Reopening shows that each value was saved and read back unchanged.
    EXPECT_EQ(reopened->get_node("node_" + std::to_string(i + 1))->properties, values[i]);
  }
}

TEST_F(GraphStoreTest, TooDeepPropertiesAreRefusedBeforeAnythingChanges) {
  auto store = open_store();
  nlohmann::json deep = nlohmann::json::object();
  // Starting from an empty object, the loop wraps it kMaxPropertiesDepth minus 1 times, giving
  // exactly kMaxPropertiesDepth levels.
  for (size_t i = 1; i < kMaxPropertiesDepth; ++i) deep = nlohmann::json{{"d", deep}};
  EXPECT_EQ(store->create_node("T", deep).value(), "node_1");
  // Wrapping the deepest accepted value in an array adds one level too many.
  nlohmann::json too_deep = nlohmann::json::array({deep});
  EXPECT_THAT(store->create_node("T", too_deep).error(), HasSubstr("deeper than 128 levels"));
  EXPECT_THAT(store->create_edge("E", "node_1", "node_1", too_deep).error(), HasSubstr("deeper"));
  // The refused calls left the file alone, and the deepest accepted value survives a reload.
  EXPECT_EQ(open_store()->get_node("node_1")->properties, deep);  // the deepest accepted value loads again
  // The refused creations used no id, so the next node is node_2.
  EXPECT_EQ(store->create_node("T", {}).value(), "node_2");
}

// The store's directory replaced by a plain file: every write fails (also for root).
TEST_F(GraphStoreTest, FailedWritesAreReportedAndLeaveTheStoreAsItWas) {
  auto store = open_store();
  ASSERT_TRUE(store->create_node("T", {}));
  ASSERT_TRUE(store->create_edge("E", "node_1", "node_1", {}));
  // A plain file takes the directory's name, so every later save fails.
  std::filesystem::remove_all(dir());
  ASSERT_TRUE(util::write_file_atomic(dir(), "not a directory"));

  // Each call that changes the graph reports the same error prefix.
  EXPECT_THAT(store->create_node("T", {}).error(), StartsWith("Failed to save graph: "));
  EXPECT_THAT(store->create_edge("E", "node_1", "node_1", {}).error(), StartsWith("Failed to save graph: "));
  EXPECT_THAT(store->create_node_type("T").error(), StartsWith("Failed to save graph: "));
  EXPECT_THAT(store->create_edge_type("E").error(), StartsWith("Failed to save graph: "));
  EXPECT_THAT(store->delete_node("node_1").error(), StartsWith("Failed to save graph: "));

  // The in-memory graph is unchanged: node_1 and edge_1 remain, even after the failed delete.
  EXPECT_THAT(ids_of(store->list_nodes()), ElementsAre("node_1"));
  EXPECT_THAT(ids_of(store->outgoing_edges("node_1")), ElementsAre("edge_1"));
  std::filesystem::remove(dir());
  std::filesystem::create_directory(dir());
  // With the directory back, ids continue at node_2 and edge_2, so the failed creations used no
  // ids.
  EXPECT_EQ(store->create_node("T", {}).value(), "node_2");
  EXPECT_EQ(store->create_edge("E", "node_1", "node_2", {}).value(), "edge_2");
  // The type registrations that failed to save are not kept either.
  EXPECT_THAT(file_text(), HasSubstr(R"("node_types":[],"edge_types":[],"node_counter":2,"edge_counter":2})"));
  EXPECT_THAT(ids_of(open_store()->list_nodes()), ElementsAre("node_1", "node_2"));
}

TEST_F(GraphStoreTest, NoTemporaryFilesAreLeftBehind) {
  auto store = open_store();
  // Five saves in a row must leave only the graph file, with no temporary file from the writes.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->create_node("T", {}));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("_graph.json"));
}

}  // namespace
}  // namespace norvane::graph::testing
