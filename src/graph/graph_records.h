// The records of the property graph: a node (`GraphNode`) and a directed edge
// (`GraphEdge`), each with a JSON value as its properties, and their record form in JSON:
// a node as {"id","node_type","properties"}, an edge as
// {"id","edge_type","from_id","to_id","properties"}, members always in that order.
// The graph file, node listings and found paths all use these forms.
#pragma once
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace norvane::graph {

struct GraphNode {
  std::string id;         // "node_" + the node counter at creation
  std::string node_type;  // any text; need not be a registered type
  nlohmann::json properties;

  bool operator==(const GraphNode&) const = default;

  // Compact JSON array of node records in list order; "[]" for none.
  static std::string serialize_list_json(std::span<const GraphNode> nodes);
};

struct GraphEdge {
  std::string id;  // "edge_" + the edge counter at creation
  std::string edge_type;
  std::string from_id;
  std::string to_id;
  nlohmann::json properties;  // the least-cost search reads its member "weight"

  bool operator==(const GraphEdge&) const = default;
};

// Appends the compact record form of a node or an edge.
void append_node_record(std::string& out, const GraphNode& node);
void append_edge_record(std::string& out, const GraphEdge& edge);

}  // namespace norvane::graph
