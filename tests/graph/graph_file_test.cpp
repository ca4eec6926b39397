/*
 * Tests the graph file format and how a store loads it. encode_graph_data must print the empty
 * graph and the one-node graph byte for byte. parse_graph_file must accept the object form, with
 * members in any order and unknown members skipped, as well as the all-array form, and must refuse
 * every other shape. On load, a store tolerates repeated ids and types and raises its id counters
 * to match the ids it loaded. A broken file is left untouched until the first save moves it aside,
 * and an unreadable path loads as an empty graph.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph/graph_file.h"
#include "graph_test_support.h"
#include "util/atomic_file.h"

namespace norvane::graph::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// The exact text encode_graph_data gives for one_node_data. It is also the first accepted input,
// so encoding and parsing are checked against the same bytes.
constexpr std::string_view kOneNode =
    R"({"nodes":[{"id":"node_1","node_type":"Label","properties":{"name":"x"}}],"edges":[],)"
    R"("node_types":["Label"],"edge_types":[],"node_counter":1,"edge_counter":0})";

// Builds the graph that kOneNode describes. Edges and edge types stay empty, and edge_counter is
// left unset, which the expected text writes as 0.
GraphData one_node_data() {
  GraphData data;
  data.nodes.push_back(GraphNode{"node_1", "Label", {{"name", "x"}}});
  data.node_types = {"Label"};
  data.node_counter = 1;
  return data;
}

TEST(GraphFileFormat, EncodesTheEmptyAndTheOneNodeGraphExactly) {
  // A default-built GraphData still writes all six members, in the fixed order nodes, edges,
  // node_types, edge_types, node_counter, edge_counter.
  EXPECT_EQ(encode_graph_data({}),
            R"({"nodes":[],"edges":[],"node_types":[],"edge_types":[],"node_counter":0,"edge_counter":0})");
  EXPECT_EQ(encode_graph_data(one_node_data()), kOneNode);
}

TEST(GraphFileFormat, AcceptsEveryFormTheReaderAllows) {
  // Every text here must parse to a value equal to one_node_data.
  const std::string_view accepted[] = {
      kOneNode,
      // members in another order, unknown members skipped, white space around tokens
      " \t\r\n{\"edge_counter\":0,\"extra\":{\"deep\":[1,2]},\"node_counter\":1,\"edge_types\":[],"
      "\"node_types\":[\"Label\"],\"edges\":[],\"nodes\":[{\"properties\":{\"name\":\"x\"},\"node_type\":\"Label\","
      "\"skip\":0,\"id\":\"node_1\"}]}\n ",
      // the whole document and the node as arrays
      R"([[["node_1","Label",{"name":"x"}]],[],["Label"],[],1,0])",
  };
  for (std::string_view text : accepted) {
    auto data = parse_graph_file(text);
    // The failing input is printed with its error, so it shows which accepted form broke.
    ASSERT_TRUE(data) << text << ": " << data.error();
    EXPECT_EQ(*data, one_node_data()) << text;
  }
}

TEST(GraphFileFormat, ReadsEdgesInBothFormsInFileOrder) {
  // The first edge uses the array form with null properties; the second uses the object form with
  // its members shuffled. edge_types holds a repeat, and edge_counter is the largest value a
  // uint64_t can hold.
  auto data = parse_graph_file(
      R"({"nodes":[],"edges":[["edge_2","R","a","b",null],)"
      R"({"to_id":"a","properties":{"weight":1.5},"from_id":"b","edge_type":"S","id":"edge_1"}],)"
      R"("node_types":[],"edge_types":["R","R"],"node_counter":0,"edge_counter":18446744073709551615})");
  ASSERT_TRUE(data) << data.error();
  // Edges keep file order, edge_2 before edge_1, with no sorting by id.
  ASSERT_THAT(data->edges, SizeIs(2));
  // The array form reads in the order id, edge_type, from_id, to_id, properties.
  EXPECT_EQ(data->edges[0], (GraphEdge{"edge_2", "R", "a", "b", nullptr}));
  // from_id b and to_id a show that the object form is read by member name, not by position.
  EXPECT_EQ(data->edges[1], (GraphEdge{"edge_1", "S", "b", "a", {{"weight", 1.5}}}));
  EXPECT_EQ(data->edge_counter, 18446744073709551615ULL);
}

TEST(GraphFileFormat, RefusesEverythingElse) {
  // Each entry breaks one rule: the top-level type, the container shape, a missing or repeated
  // member, an array length, an element type, a counter that is negative, fractional or past the
  // uint64_t range, or text after the document.
  const std::string_view refused[] = {
      "",
      "null",
      R"("text")",
      // "nodes" as an object keyed by id
      R"({"nodes":{"node_1":{"id":"node_1","node_type":"L","properties":{}}},"edges":[],"node_types":[],"edge_types":[],"node_counter":1,"edge_counter":0})",
      // a member missing
      R"({"nodes":[],"edges":[],"node_types":[],"edge_types":[],"node_counter":0})",
      // a member given twice
      R"({"nodes":[],"nodes":[],"edges":[],"node_types":[],"edge_types":[],"node_counter":0,"edge_counter":0})",
      // a node without properties, a node with its id twice
      R"({"nodes":[{"id":"node_1","node_type":"L"}],"edges":[],"node_types":[],"edge_types":[],"node_counter":1,"edge_counter":0})",
      R"({"nodes":[{"id":"node_1","id":"node_2","node_type":"L","properties":{}}],"edges":[],"node_types":[],"edge_types":[],"node_counter":1,"edge_counter":0})",
      // arrays of the wrong length
      R"([[],[],[],[],0])",
      R"([[],[],[],[],0,0,0])",
      R"([[["node_1","L"]],[],[],[],1,0])",
      R"([[["node_1","L",{},1]],[],[],[],1,0])",
      R"([[],[["edge_1","R","a","b"]],[],[],0,1])",
      // wrong types
      R"([[],[],[1],[],0,0])",
      R"([[],[],[],[],-1,0])",
      R"([[],[],[],[],1.5,0])",
      R"([[],[],[],[],0,18446744073709551616])",
      R"([[[7,"L",{}]],[],[],[],0,0])",
      // anything after the document
      R"([[],[],[],[],0,0] x)",
      R"([[],[],[],[],0,0][])",
  };
  // Only refusal is checked here, not the error message.
  for (std::string_view text : refused) EXPECT_FALSE(parse_graph_file(text)) << text;
}

TEST(GraphFileFormat, BoundsTheNestingOfProperties) {
  // Builds an array-form file whose single node has depth nested empty arrays as its properties.
  // For example, depth 2 gives [[["node_1","L",[[]]]],[],[],[],1,0].
  auto nested = [](size_t depth) {
    return "[[[\"node_1\",\"L\"," + std::string(depth, '[') + std::string(depth, ']') + "]],[],[],[],1,0]";
  };
  // Exactly kMaxPropertiesDepth levels of properties load, and one level more is refused.
  EXPECT_TRUE(parse_graph_file(nested(kMaxPropertiesDepth)));
  EXPECT_FALSE(parse_graph_file(nested(kMaxPropertiesDepth + 1)));
  // A hundred thousand opening brackets with no closers must be refused, whichever limit is hit
  // first.
  EXPECT_FALSE(parse_graph_file(std::string(100000, '[')));
}

using GraphLoadTest = GraphDirTest;

TEST_F(GraphLoadTest, LoadsWhatTheReaderAcceptsAndDropsUnknownMembersOnTheNextSave) {
  // SetUp removed the directory, so it has to be made again before a file can be written into it.
  std::filesystem::create_directories(dir());
  // This file repeats node_1, lists A twice in node_types and carries an unknown comment member.
  ASSERT_TRUE(util::write_file_atomic(
      graph_file(),
      R"({"nodes":[["node_1","A",{}],["node_2","B",{"v":1}],["node_1","C",{}]],"edges":[["edge_1","R","node_1","node_2",{}]],)"
      R"("node_types":["A","A"],"edge_types":[],"node_counter":2,"edge_counter":1,"comment":"hi"})"));
  auto store = open_store();
  EXPECT_THAT(ids_of(store->list_nodes()), ElementsAre("node_1", "node_2"));
  EXPECT_EQ(store->get_node("node_1")->node_type, "C");  // the later of two equal ids wins
  // The edge from node_1 survives even though the later record replaced node_1.
  EXPECT_THAT(ids_of(store->outgoing_edges("node_1")), ElementsAre("edge_1"));

  // Any change saves the graph. The rewritten file drops the unknown member and the repeated type,
  // and the counters are written as they were loaded.
  ASSERT_TRUE(store->create_edge_type("R"));
  EXPECT_THAT(file_text(), ::testing::Not(HasSubstr("comment")));
  EXPECT_THAT(file_text(), HasSubstr(R"("node_types":["A"],"edge_types":["R"],"node_counter":2,"edge_counter":1})"));
}

TEST_F(GraphLoadTest, CountersAreRaisedToTheHighestLoadedId) {
  std::filesystem::create_directories(dir());
  // node_7 and edge_3 lie above the file's counters of 2 and 0. node_x, node_ and a number too
  // large for 64 bits do not raise a counter.
  ASSERT_TRUE(util::write_file_atomic(
      graph_file(),
      R"([[["node_7","A",{}],["node_x","A",{}],["node_","A",{}],["node_99999999999999999999","A",{}]],)"
      R"([["edge_3","R","node_7","node_7",{}]],[],[],2,0])"));
  auto store = open_store();
  // node_7 raised the node counter to 7, so the next node is node_8. edge_3 raised the edge
  // counter to 3, which gives edge_4.
  EXPECT_EQ(store->create_node("A", {}).value(), "node_8");
  EXPECT_EQ(store->create_edge("R", "node_7", "node_8", {}).value(), "edge_4");
  // The four loaded nodes plus the new one. Ids that raise no counter are still kept as nodes.
  EXPECT_THAT(store->list_nodes(), SizeIs(5));
}

TEST_F(GraphLoadTest, ExhaustedCountersRefuseNewIds) {
  std::filesystem::create_directories(dir());
  // A node id at the uint64_t maximum lifts the node counter to that maximum, and the edge counter
  // is stored at it, so neither counter can advance.
  ASSERT_TRUE(util::write_file_atomic(
      graph_file(), R"([[["node_18446744073709551615","A",{}]],[],[],[],0,18446744073709551615])"));
  auto store = open_store();
  // create_edge fails on its counter even though both endpoints exist, and neither failed call
  // adds anything.
  EXPECT_EQ(store->create_node("A", {}).error(), "Node id counter exhausted");
  EXPECT_EQ(store->create_edge("R", "node_18446744073709551615", "node_18446744073709551615", {}).error(),
            "Edge id counter exhausted");
  EXPECT_THAT(store->list_nodes(), SizeIs(1));
}

TEST_F(GraphLoadTest, AnUnloadableFileIsKeptAsideBeforeTheFirstChange) {
  std::filesystem::create_directories(dir());
  // The node has no properties and the document is never closed, so parsing fails.
  const std::string broken = R"({"nodes":[{"id":"node_1","node_type":"A"}],"edges":[])";
  ASSERT_TRUE(util::write_file_atomic(graph_file(), broken));
  // A failed load leaves the store empty, and open_store still returns a usable store.
  auto store = open_store();
  EXPECT_THAT(store->list_nodes(), IsEmpty());
  EXPECT_EQ(file_text(), broken);  // loading leaves it alone

  // The first save after a failed load keeps the bad text under a name that starts with
  // _graph.json.corrupt-, then writes the new graph.
  EXPECT_EQ(store->create_node("A", {}).value(), "node_1");
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    const std::string name = entry.path().filename();
    if (name != "_graph.json") aside.push_back(name);
  }
  ASSERT_THAT(aside, ElementsAre(StartsWith("_graph.json.corrupt-")));
  EXPECT_EQ(util::read_whole_file((dir_ / aside[0]).string()).value(), broken);
  // Only the first change moves a file aside.
  ASSERT_TRUE(store->create_node("A", {}));
  // The directory holds exactly two entries: the graph file and one copy kept aside.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator()), 2);
}

TEST_F(GraphLoadTest, AnUnreadablePathLoadsEmpty) {
  // load cannot read a directory as the graph file, so the store starts empty.
  std::filesystem::create_directories(dir_ / "_graph.json");  // a directory where the file belongs
  auto store = open_store();
  EXPECT_THAT(store->list_nodes(), IsEmpty());
  EXPECT_EQ(store->create_node("A", {}).value(), "node_1");
  // The save still succeeded, so a new store loads node_1 from the same path.
  EXPECT_EQ(open_store()->get_node("node_1")->node_type, "A");
}

TEST_F(GraphLoadTest, LoadingAgainReplacesTheContents) {
  auto store = open_store();
  ASSERT_TRUE(store->create_node("A", {}));
  ASSERT_TRUE(store->create_node("A", {}));
  ASSERT_TRUE(store->create_edge("R", "node_1", "node_2", {}));
  // Loading again replaces what the store holds rather than adding to it. No id appears twice, and
  // the counters still continue from the file.
  store->load();
  EXPECT_THAT(ids_of(store->list_nodes()), ElementsAre("node_1", "node_2"));
  EXPECT_THAT(ids_of(store->outgoing_edges("node_1")), ElementsAre("edge_1"));
  EXPECT_EQ(store->create_node("A", {}).value(), "node_3");
}

}  // namespace
}  // namespace norvane::graph::testing
