/*
 * Tests the graph store's shortest_path by building small graphs and comparing each found route,
 * rendered as text, with the expected one. The fixture's build opens a store, makes nodes node_1
 * to node_<count>, then edges edge_1, edge_2 and so on in list order, so expected strings can name
 * ids by position. The cases cover least total weight, weights that cost one, weights that are
 * never followed, zero-weight cycles, edge-type filters, a start equal to the end, and the JSON
 * form of a result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_test_support.h"
#include "util/json_writer.h"

namespace norvane::graph::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// from and to are node numbers, turned into the id "node_<n>" by build.
struct EdgeSpec {
  const char* type;
  int from;
  int to;
  nlohmann::json properties;
};

class ShortestPathTest : public GraphDirTest {
 protected:
  // Nodes node_1 .. node_<count>, then the edges edge_1, edge_2, ... in the given order.
  void build(int count, const std::vector<EdgeSpec>& edges) {
    store_ = open_store();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(store_->create_node("N", nlohmann::json::object()));
    for (const auto& e : edges) {
      ASSERT_TRUE(store_->create_edge(e.type, "node_" + std::to_string(e.from), "node_" + std::to_string(e.to),
                                      e.properties));
    }
  }
  // "node_1 -edge_1-> node_2 ..." for a found path, "none" otherwise.
  std::string path(int from, int to, std::optional<std::string_view> type = std::nullopt) {
    return describe(store_->shortest_path("node_" + std::to_string(from), "node_" + std::to_string(to), type));
  }
  static std::string describe(const std::optional<PathResult>& result) {
    if (!result) return "none";
    std::string out;
    for (size_t i = 0; i < result->nodes.size(); ++i) {
      // The edge between nodes i-1 and i is edges[i-1]; "?" stands in when there are too few
      // edges, so a malformed result shows up in the text instead of indexing past the end.
      if (i > 0) out += " -" + (i - 1 < result->edges.size() ? result->edges[i - 1].id : "?") + "-> ";
      out += result->nodes[i].id;
    }
    // Each path must report one hop per edge it holds.
    EXPECT_EQ(result->total_hops, result->edges.size());
    return out;
  }

  std::unique_ptr<GraphStore> store_;
};

nlohmann::json weight(nlohmann::json value) { return {{"weight", std::move(value)}}; }

TEST_F(ShortestPathTest, ChoosesTheLeastTotalWeight) {
  // The direct edge 1->3 costs 10, while 1->2->3 costs 1+1=2, so edges 2 and 3 win; edge 4 has no
  // weight and only extends that route to node 4.
  build(4, {{"R", 1, 3, weight(10)}, {"R", 1, 2, weight(1)}, {"R", 2, 3, weight(1)}, {"R", 3, 4, {}}});
  EXPECT_EQ(path(1, 3), "node_1 -edge_2-> node_2 -edge_3-> node_3");
  EXPECT_EQ(path(1, 4), "node_1 -edge_2-> node_2 -edge_3-> node_3 -edge_4-> node_4");
  EXPECT_EQ(path(4, 1), "none");
}

TEST_F(ShortestPathTest, WithoutWeightsTheFewestEdgesWin) {
  build(4, {{"R", 1, 2, {}}, {"R", 2, 3, {}}, {"R", 3, 4, {}}, {"R", 1, 3, {}}});
  // With no weights, the direct edge_4 gives 2 edges to node 4, against 3 along edges 1, 2 and 3.
  EXPECT_EQ(path(1, 4), "node_1 -edge_4-> node_3 -edge_3-> node_4");
}

TEST_F(ShortestPathTest, WeightsThatAreNotNumbersCostOne) {
  // The detour through node_2 costs 0.75+0.75=1.5. A weight that is not a number, or properties
  // that are not an object, cost 1 and win. 1.6 loses to the detour, and 0 wins.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {weight("5"), "node_1 -edge_1-> node_3"},       // 1 against 1.5
      {weight(true), "node_1 -edge_1-> node_3"},
      {nlohmann::json::array({1}), "node_1 -edge_1-> node_3"},
      {weight(1.6), "node_1 -edge_2-> node_2 -edge_3-> node_3"},
      {weight(0), "node_1 -edge_1-> node_3"},
  };
  for (const auto& [properties, expected] : cases) {
    // A fresh directory lets each case's store number its nodes and edges from 1 again, as the
    // expected strings assume.
    std::filesystem::remove_all(dir());
    build(3, {{"R", 1, 3, properties}, {"R", 1, 2, weight(0.75)}, {"R", 2, 3, weight(0.75)}});
    EXPECT_EQ(path(1, 3), expected) << util::to_json_text(properties);
  }
}

TEST_F(ShortestPathTest, NegativeAndNonFiniteWeightsAreNeverFollowed) {
  const nlohmann::json unusable[] = {weight(-1), weight(-0.5), weight(std::numeric_limits<double>::quiet_NaN()),
                                     weight(std::numeric_limits<double>::infinity()),
                                     weight(-std::numeric_limits<double>::infinity())};
  for (const auto& properties : unusable) {
    std::filesystem::remove_all(dir());
    // A cycle 1 -> 2 -> 1 of negative total cost (the old endless case), a dead end at 3.
    build(3, {{"R", 1, 2, properties}, {"R", 2, 1, properties}, {"R", 1, 3, weight(5)}});
    // Node 2 is reached only through an unusable weight, so there is no path at all.
    EXPECT_EQ(path(1, 2), "none") << util::to_json_text(properties);
    EXPECT_EQ(path(1, 3), "node_1 -edge_3-> node_3");
  }
}

TEST_F(ShortestPathTest, ZeroWeightCyclesEnd) {
  // The cycle 1<->2 and the self-loop on node 2 all cost 0; the search must still end and reach
  // node 3 by edge_4.
  build(3, {{"R", 1, 2, weight(0)}, {"R", 2, 1, weight(0)}, {"R", 2, 2, weight(0)}, {"R", 2, 3, weight(0)}});
  EXPECT_EQ(path(1, 3), "node_1 -edge_1-> node_2 -edge_4-> node_3");
  EXPECT_EQ(path(3, 1), "none");
}

TEST_F(ShortestPathTest, EdgeTypeRestrictsTheEdgesFollowed) {
  build(3, {{"FAST", 1, 3, weight(1)}, {"SLOW", 1, 2, weight(5)}, {"SLOW", 2, 3, weight(5)}});
  EXPECT_EQ(path(1, 3), "node_1 -edge_1-> node_3");
  EXPECT_EQ(path(1, 3, "SLOW"), "node_1 -edge_2-> node_2 -edge_3-> node_3");
  // A type that no edge has leaves every pair unreachable.
  EXPECT_EQ(path(1, 3, "NONE"), "none");
  EXPECT_EQ(path(2, 3, "FAST"), "none");
}

TEST_F(ShortestPathTest, StartEqualToEndIsTheNodeAlone) {
  build(2, {{"R", 1, 2, {}}});
  auto same = store_->shortest_path("node_1", "node_1");
  ASSERT_TRUE(same);
  EXPECT_THAT(ids_of(same->nodes), ElementsAre("node_1"));
  EXPECT_THAT(same->edges, IsEmpty());
  EXPECT_EQ(same->total_hops, 0u);
  // An unknown id paired with itself gives an empty path rather than none, but an unknown id
  // paired with a real node gives none.
  auto ghost = store_->shortest_path("ghost", "ghost");
  ASSERT_TRUE(ghost);
  EXPECT_THAT(ghost->nodes, IsEmpty());
  EXPECT_EQ(ghost->serialize_json(), R"({"nodes":[],"edges":[],"total_hops":0})");
  EXPECT_FALSE(store_->shortest_path("ghost", "node_1"));
  EXPECT_FALSE(store_->shortest_path("node_1", "ghost"));
  // Edges are followed only in their own direction, so node_2 cannot reach node_1.
  EXPECT_FALSE(store_->shortest_path("node_2", "node_1"));
}

TEST_F(ShortestPathTest, EqualCostRoutesGiveEitherPath) {
  build(4, {{"R", 1, 2, {}}, {"R", 1, 3, {}}, {"R", 2, 4, {}}, {"R", 3, 4, {}}});
  // Both routes take two unweighted edges, so either one may come back.
  EXPECT_THAT(path(1, 4), AnyOf("node_1 -edge_1-> node_2 -edge_3-> node_4", "node_1 -edge_2-> node_3 -edge_4-> node_4"));
}

TEST_F(ShortestPathTest, ResultIsWrittenInRecordForm) {
  store_ = open_store();
  ASSERT_TRUE(store_->create_node("Label", nlohmann::json::object()));
  ASSERT_TRUE(store_->create_node("Label", nlohmann::json::object()));
  ASSERT_TRUE(store_->create_edge("REL", "node_1", "node_2", weight(2)));
  auto result = store_->shortest_path("node_1", "node_2");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->serialize_json(),
            R"({"nodes":[{"id":"node_1","node_type":"Label","properties":{}},{"id":"node_2","node_type":"Label","properties":{}}],)"
            R"("edges":[{"id":"edge_1","edge_type":"REL","from_id":"node_1","to_id":"node_2","properties":{"weight":2}}],"total_hops":1})");
}

}  // namespace
}  // namespace norvane::graph::testing
