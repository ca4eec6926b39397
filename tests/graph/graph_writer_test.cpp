// A save copies each node's and edge's text as it was written when the record was made.
// On a graph shaped by random changes the file must hold exactly what printing every
// record again gives, and exactly the graph the changes made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "graph/graph_file.h"
#include "graph_test_support.h"

namespace norvane::graph::testing {
namespace {

// What the changes made, kept by the test.
struct Model {
  std::map<std::string, GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::set<std::string> node_types;
  std::set<std::string> edge_types;
  uint64_t node_counter = 0;
  uint64_t edge_counter = 0;
};

void expect_file_holds(const std::string& text, const Model& model, const std::string& where) {
  auto data = parse_graph_file(text);
  ASSERT_TRUE(data) << where << ": " << data.error();
  ASSERT_EQ(encode_graph_data(*data), text) << where;
  std::map<std::string, GraphNode> nodes;
  for (const auto& node : data->nodes) nodes.emplace(node.id, node);
  EXPECT_EQ(nodes.size(), data->nodes.size()) << where;
  EXPECT_EQ(nodes, model.nodes) << where;
  EXPECT_EQ(data->edges, model.edges) << where;
  EXPECT_EQ(std::set<std::string>(data->node_types.begin(), data->node_types.end()), model.node_types) << where;
  EXPECT_EQ(std::set<std::string>(data->edge_types.begin(), data->edge_types.end()), model.edge_types) << where;
  EXPECT_EQ(data->node_counter, model.node_counter) << where;
  EXPECT_EQ(data->edge_counter, model.edge_counter) << where;
}

using GraphWriterTest = GraphDirTest;

TEST_F(GraphWriterTest, EverySaveHoldsThePlainTextOfTheGraphTheChangesMade) {
  std::mt19937 random(3);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  // Names and values that need escaping or a number form of their own.
  const std::vector<std::string> names = {"Person", "quote\"d", "tab\there", "\xc3\xa9l\xc3\xa8ve", "", "ctl\x02"};
  const auto properties = [&]() -> nlohmann::json {
    switch (pick(4)) {
      case 0: return nlohmann::json::object();
      case 1: return {{"weight", 0.1 * pick(50)}, {"name", names[pick(6)]}};
      case 2: return {{"z", {1, -2, nullptr, true}}, {"a", {{"deep", {{"x", 1e-7}}}}}};
      default: return names[pick(6)];
    }
  };
  auto store = open_store();
  Model model;
  for (int step = 0; step < 300; ++step) {
    const int action = pick(10);
    const std::string where = "step " + std::to_string(step) + " action " + std::to_string(action);
    if (action < 4 || model.nodes.empty()) {
      const std::string type = names[pick(6)];
      auto json = properties();
      const auto id = store->create_node(type, json);
      ASSERT_TRUE(id) << where;
      ++model.node_counter;
      model.nodes.emplace(*id, GraphNode{*id, type, json});
    } else if (action < 7) {
      // Ids of live nodes, of deleted ones and of none: failed creations must leave no trace.
      const auto endpoint = [&] { return "node_" + std::to_string(1 + pick(int(model.node_counter) + 2)); };
      const std::string from = endpoint(), to = endpoint(), type = names[pick(6)];
      auto json = properties();
      const auto id = store->create_edge(type, from, to, json);
      ASSERT_EQ(id.has_value(), model.nodes.contains(from) && model.nodes.contains(to)) << where;
      if (id) {
        ++model.edge_counter;
        model.edges.push_back(GraphEdge{*id, type, from, to, json});
      }
    } else if (action == 7) {
      const std::string name = names[pick(6)];
      if (pick(2)) {
        ASSERT_TRUE(store->create_node_type(name)) << where;
        model.node_types.insert(name);
      } else {
        ASSERT_TRUE(store->create_edge_type(name)) << where;
        model.edge_types.insert(name);
      }
    } else {
      const std::string id = "node_" + std::to_string(1 + pick(int(model.node_counter)));
      ASSERT_EQ(store->delete_node(id).value(), model.nodes.erase(id) == 1) << where;
      std::erase_if(model.edges, [&](const GraphEdge& edge) { return edge.from_id == id || edge.to_id == id; });
    }
    if (!file_exists()) continue;  // nothing has been saved yet
    expect_file_holds(file_text(), model, where);
    if (::testing::Test::HasFailure()) return;
  }
  // A store opened again saves the same graph, from records it made while loading.
  store = open_store();
  ASSERT_TRUE(store->create_edge_type("after reload"));
  model.edge_types.insert("after reload");
  expect_file_holds(file_text(), model, "after reload");
}

}  // namespace
}  // namespace norvane::graph::testing
